// The XTest keyboard over Xlib, kept apart because Xlib's macros clash with other headers.
#include "tests/e2e/xtest_keyboard.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
// clang-format on
#include <poll.h>

#include <cstdlib>

namespace orvantix::e2e {

struct XTestKeyboard::Connection {
  Display* display = nullptr;  // sends the keys
  // RECORD takes a connection of its own for the recorded data, and one to control it.
  Display* record_control = nullptr;
  Display* record_data = nullptr;
  XRecordContext context = 0;
  // The key press the recorder waits for, and its server time once seen.
  KeyCode awaited = 0;
  std::optional<std::uint32_t> awaited_time;

  static void recorded(XPointer self, XRecordInterceptData* data) {
    auto* connection = reinterpret_cast<Connection*>(self);
    if (data->category == XRecordFromServer && data->data_len > 0) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      if ((event->u.u.type & 0x7f) == KeyPress && event->u.u.detail == connection->awaited)
        connection->awaited_time = event->u.keyButtonPointer.time;
    }
    XRecordFreeData(data);
  }

  void start_recording() {
    record_control = XOpenDisplay(nullptr);
    record_data = XOpenDisplay(nullptr);
    int major = 0, minor = 0;
    if (!record_control || !record_data || !XRecordQueryVersion(record_control, &major, &minor))
      return stop_recording();
    XRecordRange* range = XRecordAllocRange();
    if (!range) return stop_recording();
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(record_control, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(record_control, False);
    if (!context || !XRecordEnableContextAsync(record_data, context, &Connection::recorded,
                                               reinterpret_cast<XPointer>(this)))
      return stop_recording();
  }

  void stop_recording() {
    if (context && record_control) {
      XRecordDisableContext(record_control, context);
      XRecordFreeContext(record_control, context);
      XSync(record_control, False);
    }
    context = 0;
    if (record_data) XCloseDisplay(record_data);
    if (record_control) XCloseDisplay(record_control);
    record_data = record_control = nullptr;
  }

  // The server time of the press of `code`, read within `limit`.
  std::optional<std::uint32_t> wait_recorded(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      XRecordProcessReplies(record_data);
      if (awaited_time || Clock::now() >= deadline) return awaited_time;
      pollfd ready{ConnectionNumber(record_data), POLLIN, 0};
      ::poll(&ready, 1, 5);
    }
  }
};

XTestKeyboard::XTestKeyboard() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  if (!connection_->display) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection_->display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(connection_->display);
    connection_->display = nullptr;
    return;
  }
  connection_->start_recording();
}

XTestKeyboard::~XTestKeyboard() {
  connection_->stop_recording();
  if (connection_->display) XCloseDisplay(connection_->display);
}

bool XTestKeyboard::ready() const { return connection_->display != nullptr; }

bool XTestKeyboard::stamps() const { return connection_->context != 0; }

bool XTestKeyboard::focus(const std::string& window_id) {
  if (!ready() || window_id.empty()) return false;
  Window window = std::strtoul(window_id.c_str(), nullptr, 0);
  if (!window) return false;
  XSetInputFocus(connection_->display, window, RevertToParent, CurrentTime);
  XSync(connection_->display, False);
  return true;
}

XTestKeyboard::Press XTestKeyboard::press(char character) {
  Display* display = connection_->display;
  char name[2] = {character, 0};
  KeySym symbol = XStringToKeysym(name);
  // Punctuation has names of its own ("exclam"); Latin-1 key symbols equal their character.
  if (symbol == NoSymbol) symbol = static_cast<unsigned char>(character);
  KeyCode code = XKeysymToKeycode(display, symbol);
  bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted) {
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XSync(display, False);
  }
  if (stamps()) {
    connection_->wait_recorded(std::chrono::milliseconds(0));  // drop what an earlier key left
    connection_->awaited = code;
    connection_->awaited_time.reset();
  }
  Press press;
  press.sent = Clock::now();
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XSync(display, False);
  press.answered = Clock::now();
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  if (stamps()) {
    if (auto server_ms = connection_->wait_recorded(std::chrono::milliseconds(500))) {
      // The server's time is the low 32 bits of its monotonic clock in milliseconds, the clock
      // steady_clock reads here: place it by how long before now it lies.
      auto now = Clock::now();
      auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
      std::uint32_t ago = static_cast<std::uint32_t>(now_ms.count()) - *server_ms;
      press.stamped = Clock::time_point(now_ms - std::chrono::milliseconds(ago));
    }
    connection_->awaited = 0;
  }
  return press;
}

}  // namespace orvantix::e2e
