// Smoke run of the page in a real WebKitGTK window: the assets over a custom scheme under the
// window's policy, the real bridge.js, and a scripted native side that answers and pushes.
// Checks what WebKit itself makes of the order times and the number formats (under the locale of
// the run: ORVANTIX_PAGE_LOCALE names the one LANG gives, checked in force), runs the layout
// probe at the window's default and smallest sizes with the fonts the window really has, and
// prints the redraw figures of a full session. Run under Xvfb with a session bus; with
// ORVANTIX_PAGE_SHOTS naming a folder, the page at each size is kept there as a PNG.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "webkit_page.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvantix::page_window::read_file;
using orvantix::page_window::script_result;

struct Smoke {
  fs::path frontend;
  fs::path probe;
  fs::path layout_probe;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::size_t layout_step = 0;
  // Whether the snapshot on its way shows the configuration dialog.
  bool dialog_shot = false;
  bool checked = false;
  // Until when (g_get_monotonic_time()) a reading waits for the page to be ready for it: past
  // it, the reading is taken as the page stands and its checks say what was missing.
  gint64 ready_by = 0;
  int failures = 0;
  int passes = 0;
};

json order(const std::string& chain, const char* time, const std::string& status) {
  return {{"orderChainId", chain},
          {"orderId", chain},
          {"instrument", "AAPL"},
          {"side", "BUY"},
          {"type", "LIMIT"},
          {"status", status},
          {"quantity", 1234.5},
          {"limitPrice", 1234567.891},
          {"averagePrice", nullptr},
          {"filledQuantity", 0},
          {"legs", json::array({{{"positionEffect", "OPENING"}}})},
          {"transactionTime", time ? json(time) : json(nullptr)},
          {"issueTime", nullptr}};
}

json session_state() {
  json account = {{"id", "ACC-1"},
                  {"accountCode", "D1"},
                  {"paperMoney", true},
                  {"tradeAssetTypes", {"STOCK"}},
                  {"currency", "USD"}};
  return {{"current_account", account},
          {"accounts", json::array({account})},
          {"metrics",
           {{"equity", 1234567.891},
            {"stockBuyingPower", 98765432.1},
            {"openPl", -1234.5},
            {"dayClosedPl", 0},
            {"initialMargin", 1000}}},
          {"positions", json::array({{{"symbol", "AAPL"},
                                      {"quantity", 12345.67},
                                      {"cost", 1234567.891},
                                      {"costBasis", 100.5}}})},
          {"orders",
           json::array({order("a", "2026-03-02T14:30:05Z", "WORKING"),
                        order("b", "2026-03-02T09:05:07.123Z", "FILLED"),
                        order("c", "not a time", "WORKING"), order("d", nullptr, "WORKING")})},
          {"instruments", json::array()},
          {"prices", json::object()},
          {"connected", true},
          {"status", "Connected"},
          {"short_locate_requests", json::array()}};
}

json answer_for(const std::string& cmd) {
  return orvantix::page_window::start_up_answer(
      cmd, {{"connected", true}, {"account", "ACC-1"}, {"state", session_state()}});
}

void expect(Smoke* smoke, bool ok, const std::string& what) {
  std::printf("%s - %s\n", ok ? "ok" : "not ok", what.c_str());
  ok ? ++smoke->passes : ++smoke->failures;
}

void finish(Smoke* smoke) {
  std::printf("%d passed, %d failed\n", smoke->passes, smoke->failures);
  std::fflush(stdout);
  gtk_main_quit();
}

void run_layout(Smoke* smoke);

// A page that is not ready for a reading yet is read again a moment later, until `ready_by`:
// how soon it is ready depends on how busy the machine is, not on the page.
constexpr guint kReadAgainMs = 100;
constexpr gint64 kReadyWithinUs = 30 * G_USEC_PER_SEC;

void wait_ready(Smoke* smoke) { smoke->ready_by = g_get_monotonic_time() + kReadyWithinUs; }
bool still_waiting(const Smoke* smoke) { return g_get_monotonic_time() < smoke->ready_by; }
// The script's JavaScript value for whether the reading must be taken now, ready or not.
const char* read_now(const Smoke* smoke) { return still_waiting(smoke) ? "false" : "true"; }

void on_probe(GObject* object, GAsyncResult* result, gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  auto answered = script_result(object, result);
  if (!answered) {
    expect(smoke, false, "redraw probe ran: " + answered.error());
    finish(smoke);
    return;
  }
  const json& out = *answered;
  if (out.is_object() && out.contains("summary")) {
    std::printf("# %s\n", out["summary"].get<std::string>().c_str());
    expect(smoke,
           out["orders"] == "1024" && out["positions"] == "500" && out["orderRows"] < 80 &&
               out["positionRows"] < 80,
           "the probe's session is on screen, only the rows around the view drawn: " + out.dump());
  } else {
    expect(smoke, false, "redraw probe answered");
  }
  run_layout(smoke);
}

void run_probe(Smoke* smoke) {
  std::string script = read_file(smoke->probe);
  script += R"JS(
    (() => {
      const f = window.__orvantixRedrawProbe();
      return JSON.stringify({ summary: window.__orvantixRedrawSummary('WebKitGTK window', f),
        orders: byId('ord-count').textContent, positions: byId('pos-count').textContent,
        orderRows: byId('orders-body').rows.length, positionRows: byId('positions-body').rows.length });
    })();
  )JS";
  webkit_web_view_evaluate_javascript(smoke->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_probe, smoke);
}

// The window's inner size at start and its minimum.
struct WindowSize {
  int width;
  int height;
};
constexpr WindowSize kLayoutSizes[] = {{1000, 620}, {900, 500}};

// The configuration dialog over the page, telling of a failed save with the probe's longest text.
constexpr const char* kShowSaveError =
    "byId('config-modal').style.display = '';"
    "showConfigError(window.__orvantixLongestTexts.SAVE_ERROR);";
constexpr const char* kHideSaveError =
    "setConfigError(''); byId('config-modal').style.display = 'none';";

void on_snapshot(GObject* object, GAsyncResult* result, gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
  const WindowSize size = kLayoutSizes[smoke->layout_step];
  if (surface) {
    const fs::path file =
        fs::path(std::getenv("ORVANTIX_PAGE_SHOTS")) /
        ("layout-" + std::to_string(size.width) + "x" + std::to_string(size.height) +
         (smoke->dialog_shot ? "-dialog" : "") + ".png");
    expect(smoke, cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS,
           "page kept as " + file.string());
    cairo_surface_destroy(surface);
  } else {
    expect(smoke, false, std::string("page snapshot: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
  }
  // Then the same page with the dialog's failed save over it.
  smoke->dialog_shot = !smoke->dialog_shot;
  if (smoke->dialog_shot) {
    orvantix::page_window::run_script(smoke->view, kShowSaveError);
    webkit_web_view_get_snapshot(smoke->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, smoke);
    return;
  }
  orvantix::page_window::run_script(smoke->view, kHideSaveError);
  ++smoke->layout_step;
  run_layout(smoke);
}

gboolean measure_layout(gpointer data);

void on_layout(GObject* object, GAsyncResult* result, gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  const WindowSize size = kLayoutSizes[smoke->layout_step];
  const std::string at = std::to_string(size.width) + "x" + std::to_string(size.height);
  const json out = script_result(object, result).value_or(json());
  if (!out.is_object()) {
    expect(smoke, false, "layout probe ran at " + at);
    finish(smoke);
    return;
  }
  // The window's new size reaches the page, and the splash's fade ends, when a busy machine
  // lets them.
  if (out.contains("pending")) {
    g_timeout_add(kReadAgainMs, measure_layout, smoke);
    return;
  }
  expect(smoke, out["width"] == size.width && out["height"] == size.height,
         "the page is " + at + ": " + out["width"].dump() + "x" + out["height"].dump());
  expect(smoke, out["failures"].empty() && out["checks"].get<int>() > 100,
         "layout at " + at + " (" + out["checks"].dump() + " checks): " + out["failures"].dump(2));
  if (std::getenv("ORVANTIX_PAGE_SHOTS")) {
    webkit_web_view_get_snapshot(smoke->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, smoke);
    return;
  }
  ++smoke->layout_step;
  run_layout(smoke);
}

gboolean measure_layout(gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  const WindowSize size = kLayoutSizes[smoke->layout_step];
  std::string script = read_file(smoke->layout_probe);
  script += R"JS(
    ((width, height, readNow) => {
      const ready = getComputedStyle(byId('hotkey-splash')).display === 'none' &&
        window.innerWidth === width && window.innerHeight === height;
      if (!ready && !readNow) return JSON.stringify({ pending: true });
      return JSON.stringify({ width: window.innerWidth, height: window.innerHeight, ...window.__orvantixLayoutProbe() });
    }))JS";
  script += "(" + std::to_string(size.width) + ", " + std::to_string(size.height) + ", " +
            read_now(smoke) + ");";
  webkit_web_view_evaluate_javascript(smoke->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_layout, smoke);
  return G_SOURCE_REMOVE;
}

// Each size in turn: the window is set to it, and the probe runs once the page has that size
// (the probe's own reads lay it out anew) and the splash is gone.
void run_layout(Smoke* smoke) {
  if (smoke->layout_step >= std::size(kLayoutSizes)) {
    finish(smoke);
    return;
  }
  const WindowSize size = kLayoutSizes[smoke->layout_step];
  gtk_window_resize(smoke->window, size.width, size.height);
  // The splash is let go first: the probe reads what is on top of each button.
  webkit_web_view_evaluate_javascript(smoke->view, "dismissSplash();", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  wait_ready(smoke);
  g_timeout_add(kReadAgainMs, measure_layout, smoke);
}

gboolean check_page(gpointer data);

void on_checked(GObject* object, GAsyncResult* result, gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  auto answered = script_result(object, result);
  if (!answered) {
    expect(smoke, false, "check script ran: " + answered.error());
    finish(smoke);
    return;
  }
  const json& got = *answered;
  if (!got.is_object()) {
    expect(smoke, false, "check script answered an object");
    finish(smoke);
    return;
  }
  if (got.contains("pending")) {
    g_timeout_add(kReadAgainMs, check_page, smoke);
    return;
  }
  expect(smoke, got["badge"] == "v0.9.119 (a5539283)",
         "the inline version script ran under the policy: " + got["badge"].dump());
  expect(smoke, got["status"] == "dxTrade",
         "start-up restored the session: " + got["status"].dump());
  expect(smoke, got["times"] == got["wantTimes"],
         "order times in WebKit: " + got["times"].dump() + " want " + got["wantTimes"].dump());
  expect(
      smoke,
      got["metrics"] == json::array({"1234567.89", "98765432.10", "-1234.50", "0.00", "1000.00"}),
      "metrics without digit grouping: " + got["metrics"].dump());
  expect(smoke, got["position"] == json::array({"AAPL", "12345.7", "1234567.89", "100.50"}),
         "position without digit grouping: " + got["position"].dump());
  expect(smoke, got["orderNumbers"] == json::array({"1234.5", "1234567.89"}),
         "order quantity and limit without digit grouping: " + got["orderNumbers"].dump());
  expect(smoke, got["violations"] == 0, "no policy violation: " + got["violations"].dump());
  // The tables place their rows by one fixed height; a row with a button is no taller. The first
  // row of a table also holds half of the head's collapsed border.
  const bool rows_fixed =
      std::ranges::all_of(got["heights"], [](const json& h) { return h == 26; }) &&
      std::ranges::all_of(got["firstHeights"], [](const json& h) { return h >= 26 && h <= 27; });
  expect(smoke, rows_fixed,
         "every row 26 px tall: " + got["firstHeights"].dump() + " then " + got["heights"].dump());
  expect(smoke, got["blocked"] == true, "the policy blocks an inline script without its hash");
  // Under ORVANTIX_PAGE_LOCALE (the run's LANG) the window takes that locale, which writes 188.49
  // otherwise; the page writes its numbers with a point all the same.
  if (const char* locale = std::getenv("ORVANTIX_PAGE_LOCALE")) {
    expect(smoke, got["language"] == locale && got["localeWrites"] != "188.49",
           std::string("the window's locale is ") + locale + ": " + got["language"].dump() +
               ", writing 188.49 as " + got["localeWrites"].dump());
  }
  expect(smoke, got["price"] == json::array({"text", "188.49"}),
         "the price field shows the price as the page writes it: " + got["price"].dump());
  expect(smoke, got["offer"] == json::array({"1500", "$0.0125", "1500", "$0.0125"}),
         "a locate offer's counts without grouping, its rate with a point: " + got["offer"].dump());
  // The hours, minutes and seconds in the digits 0 to 9, with an AM or PM after a blank (or the
  // narrow no-break space U+202F of newer locale data) where the locale writes one.
  const std::regex latin_time(R"(^[0-9]{1,2}:[0-9]{2}:[0-9]{2}(( |\xE2\x80\xAF)(AM|PM))?$)");
  expect(smoke,
         got["time"].is_string() && std::regex_match(got["time"].get<std::string>(), latin_time),
         "a time of day in the digits 0 to 9: " + got["time"].dump());
  run_probe(smoke);
}

gboolean check_page(gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  std::string script = R"JS(
    ((readNow) => {
      const rows = [...byId('orders-body').rows];
      // Ready once start-up has drawn the session and the version has come.
      const ready = byId('status-text').textContent === 'dxTrade' && byId('version-badge').textContent !== '' &&
        rows.length === 4;
      if (!ready && !readNow) return JSON.stringify({ pending: true });
      // Expected texts come from dates built from numbers, so they do not depend on WebKit's parser.
      // Newest first by text: "not a time" sorts above the digits, the order without a time last.
      const want = [
        '--',
        new Date(Date.UTC(2026, 2, 2, 14, 30, 5)).toLocaleTimeString(),
        new Date(Date.UTC(2026, 2, 2, 9, 5, 7)).toLocaleTimeString(),
        '--',
      ];
      const violations = window.__violations || 0;
      // What the page writes where the locale writes numbers its own way: the price "b" prepares
      // (a field of type number shows it as the locale writes it), a locate offer's counts and
      // rate, and a time's digits; then the order bar and the pane are left as they were.
      const numberTexts = () => {
        pageState.currentPrices.set('AAPL', { symbol: 'AAPL', bid: 188.46, ask: 188.49, last: 188.47 });
        byId('ob-symbol').value = 'AAPL';
        autoFillPrice('BUY');
        window.__orvantixDeliver({ kind: 'event', event: 'short-locate-update', payload: {
          id: 'L1', symbol: 'ABC', requestedQuantity: 1500, status: 'QUOTED', createdAt: '2026-03-02T14:38:49Z',
          quote: { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75, expiresAt: null } } });
        const history = [...byId('locate-body').rows[0].cells].map((c) => c.textContent);
        const texts = {
          language: navigator.language,
          localeWrites: (188.49).toLocaleString(),
          price: [byId('ob-price').type, byId('ob-price').value],
          offer: [byId('lq-avail').textContent, byId('lq-rate').textContent, history[1], history[2]],
          time: history[4],
        };
        byId('ob-symbol').value = '';
        byId('ob-price').value = '';
        resetLocatePane();
        return texts;
      };
      // An inline script other than the hashed one must not run.
      const foreign = document.createElement('script');
      foreign.textContent = 'window.__inlineRan = true;';
      document.body.append(foreign);
      return JSON.stringify({
        blocked: window.__inlineRan !== true,
        badge: byId('version-badge').textContent,
        status: byId('status-text').textContent,
        times: rows.map((r) => r.cells[8].textContent),
        wantTimes: want,
        metrics: ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => byId(id).textContent),
        position: [...byId('positions-body').rows[0].cells].slice(0, 4).map((c) => c.textContent),
        orderNumbers: [rows[0].cells[3].textContent, rows[0].cells[4].textContent],
        firstHeights: [rows[0], byId('positions-body').rows[0]].map((r) => r.getBoundingClientRect().height),
        heights: rows.slice(1).map((r) => r.getBoundingClientRect().height),
        violations,
        ...numberTexts(),
      });
    }))JS";
  script += std::string("(") + read_now(smoke) + ");";
  webkit_web_view_evaluate_javascript(smoke->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_checked, smoke);
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  const std::string cmd = orvantix::page_window::answer_call(smoke->view, result, answer_for);
  // The start-up draws the state once get_state is answered; the version may come later.
  if (cmd == "get_state" && !smoke->checked) {
    smoke->checked = true;
    wait_ready(smoke);
    g_timeout_add(kReadAgainMs, check_page, smoke);
  }
}

gboolean give_up(gpointer data) {
  auto* smoke = static_cast<Smoke*>(data);
  expect(smoke, false, "the page finished within the time limit");
  finish(smoke);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FRONTEND_DIR REDRAW_PROBE_JS LAYOUT_PROBE_JS\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Smoke smoke{.frontend = argv[1], .probe = argv[2], .layout_probe = argv[3]};

  smoke.view = orvantix::page_window::open_page(
      &smoke.frontend,
      "document.addEventListener('securitypolicyviolation', () => { window.__violations = "
      "(window.__violations || 0) + 1; });\n",
      on_message, &smoke);
  smoke.window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(smoke.view)));
  g_timeout_add_seconds(90, give_up, &smoke);
  gtk_main();
  return smoke.failures == 0 && smoke.passes > 0 ? 0 : 1;
}
