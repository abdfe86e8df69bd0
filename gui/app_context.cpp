// The program's application context.
#include "gui/app_context.hpp"

namespace orvantix::gui {

std::string content_security_policy(std::string_view script_hashes) {
  std::string policy(kBasePolicy);
  // Without a script rule scripts fall back to default-src; the rule keeps that 'self'.
  policy += " script-src 'self'";
  if (!script_hashes.empty()) {
    policy += ' ';
    policy += script_hashes;
  }
  policy += ';';
  return policy;
}

AppContext app_context() {
  AppContext context;
  context.page = &page_bundle();
  context.content_security_policy = content_security_policy(context.page->script_hashes);
  return context;
}

}  // namespace orvantix::gui
