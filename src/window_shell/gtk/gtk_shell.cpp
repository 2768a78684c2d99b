#include "gtk_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "origins.hpp"
#include "page_glue.hpp"
#include "tamberlow/common/live_trace.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/panic.hpp"

namespace tamberlow::window_shell {

namespace {

// At most one delivery in flight, and their starts at least a frame apart: page calls any closer
// take the page's main thread from its frames (measured: longer frames, no earlier rows).
constexpr guint kDeliveryGapMs = 16;

std::string envelope(const IpcAnswer& answer) {
  std::string text;
  text.reserve(answer.json.size() + 1);
  text += answer.ok ? '1' : '0';
  text += answer.json;
  return text;
}

// Runs `f` once on the main loop; called on the main thread itself it runs at once.
template <class F>
void on_main(F f) {
  auto* boxed = new F(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

std::string cache_root() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache";
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish_with(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                 std::string body, const HeaderList& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The header set replaces the content type given above, so it carries it again; without it
  // `nosniff` would drop style sheets and module scripts.
  SoupMessageHeaders* set = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(set, "Content-Type", type.c_str());
  soup_message_headers_append(set, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(set, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, set);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string percent_decode(std::string_view text) {
  char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
  if (!decoded) return {};
  std::string out(decoded);
  g_free(decoded);
  return out;
}

}  // namespace

AutomationSupport::~AutomationSupport() = default;

GtkShell::GtkShell(AppConfig config) : config_(std::move(config)) {
  set_identifier(config_.identifier);
  // Recorded now, before anything could replace the file, so a restart starts this program.
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  arguments_ = own_arguments();
}

GtkShell::~GtkShell() {
  if (watch_timer_) g_source_remove(watch_timer_);
  if (window_) gtk_widget_destroy(window_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

std::expected<void, std::string> GtkShell::init_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open a display: GTK could not be initialised");
  }
  return {};
}

void GtkShell::create_context() {
  if (!automation) {
    // Either variable makes WebKit open an inspector port on loopback through which any local
    // process could drive the page and its IPC.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Measured under Xvfb: without the DMABUF renderer WebKit's idle memory drops from about 220 to
  // 125 MiB and the first paint comes sooner, at the same CPU for a 3,000 events/s stream. An
  // explicit setting in the environment still wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const auto dir = cache_root() + "/" + config_.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "tamberlow", &GtkShell::on_app_scheme, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", &GtkShell::on_ipc_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tamberlow");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  if (automation) {
    automation->attach(context_, [this]() -> void* { return view_; });
  }
  g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::on_download_started), this);
  g_signal_connect(context_, "initialize-notification-permissions",
                   G_CALLBACK(&GtkShell::on_initialize_notifications), this);

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* glue =
      webkit_user_script_new(kPageGlue.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, glue);
  webkit_user_script_unref(glue);
  g_signal_connect(content_, "script-message-with-reply-received::ipc",
                   G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc", nullptr);
}

void GtkShell::create_window() {
  const auto& w = config_.window;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings && w.light_appearance) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorated);
  gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);
  if (config_.icon_rgba.size() == static_cast<size_t>(kIconSize * kIconSize * 4)) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(config_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                 kIconSize, kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);

  // GTK has no default application menu; Ctrl+Q requests the exit like the close button.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  GClosure* quit = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->request_exit(0);
        return TRUE;
      }),
      this, nullptr);
  gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, quit);
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  g_object_unref(accelerators);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                   "is-controlled-by-automation", automation != nullptr, nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(web, kDevelopment);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShell::on_permission_request), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(&GtkShell::on_show_notification), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
#ifdef TAMBERLOW_WEB_DEV_SERVER
  webkit_web_view_load_uri(view_, "http://127.0.0.1:1420/");
#else
  webkit_web_view_load_uri(view_, w.url.c_str());
#endif
}

int GtkShell::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  create_context();
  create_window();

  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);

  const ShellHandle shell(shared_from_this());
  if (setup) {
    if (auto done = setup(shell); !done) {
      common::panic("Failed to setup app: " + done.error());
    }
  }
  if (on_event_) on_event_(shell, RunEvent{RunEventKind::Ready, 0});

  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (on_event_) on_event_(shell, RunEvent{RunEventKind::Exit, exit_code_});
  // The closures may hold handles of the shell; dropping them ends that cycle. No call is served
  // once the loop has ended.
  setup = nullptr;
  handler = nullptr;
  on_event_ = nullptr;
  if (restart_.load() && !executable_.empty()) {
    std::vector<char*> argv;
    for (auto& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(executable_.c_str(), argv.data());
    std::fprintf(stderr, "restart failed: cannot execute %s\n", executable_.c_str());
  }
  return exit_code_;
}

void GtkShell::request_exit(int code) {
  auto self = shared_from_this();
  on_main([self, code] { self->exit_on_main(code); });
}

void GtkShell::request_restart() {
  restart_.store(true);
  request_exit(0);
}

void GtkShell::exit_on_main(int code) {
  // One request ends the loop; others that arrive while its handler runs change nothing.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (on_event_)
    on_event_(ShellHandle(shared_from_this()), RunEvent{RunEventKind::ExitRequested, code});
  gtk_main_quit();
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->request_exit(0);
  return TRUE;
}

std::uint64_t GtkShell::page_generation() const {
  return generation_.load();
}

void GtkShell::deliver_event(std::string_view name, std::string payload_json) {
  if (queue_.push_event(name, std::move(payload_json))) schedule_flush();
}

void GtkShell::deliver_events(std::vector<std::pair<std::string, std::string>> events,
                              EventQueue::Delivered delivered) {
  auto now = queue_.push_events(std::move(events), std::move(delivered));
  // Always: a report kept with a batch the page listens to none of still needs a take.
  schedule_flush();
  if (now) (*now)({});
}

void GtkShell::deliver_channel(std::uint64_t page_generation, std::uint64_t channel_id,
                               std::string payload_json) {
  if (page_generation != generation_.load()) return;
  if (queue_.push_channel(channel_id, std::move(payload_json))) schedule_flush();
}

void GtkShell::schedule_flush() {
  if (flush_scheduled_.exchange(true)) return;
  // Deliveries start at least kDeliveryGapMs apart; one due already goes at once, so an event
  // that finds the page idle, or the previous delivery long started, does not wait more.
  const auto since = std::chrono::steady_clock::now().time_since_epoch().count() -
                     last_delivery_.load(std::memory_order_relaxed);
  const auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::duration(since))
                            .count();
  const guint wait = since_ms >= static_cast<std::int64_t>(kDeliveryGapMs)
                         ? 0
                         : kDeliveryGapMs - static_cast<guint>(since_ms);
  // Attaching a source to the default context is safe from any thread.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, wait,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->flush();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::flush() {
  flush_scheduled_.store(false);
  // At most one delivery in flight: a busy page lets the queue grow (and drop) instead of
  // piling up calls in WebKit.
  if (in_flight_) return;
  std::vector<EventQueue::Delivered> reports;
  std::optional<std::string> batch = queue_.take_batch(&reports);
  // The held-back senders go on once their events have left the queue.
  const std::expected<void, std::string> handed_over =
      view_ ? std::expected<void, std::string>{}
            : std::unexpected(std::string("the window is gone"));
  for (auto& report : reports) report(handed_over);
  if (!batch || !view_) return;
  in_flight_ = true;
  last_delivery_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  if (common::live_trace::enabled()) {
    common::live_trace::mark_batch("sent", *batch);
    traced_batch_ = *batch;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "batch", "s", batch->c_str());
  static constexpr char kBody[] = "if (window.__shell) window.__shell.deliver(batch);";
  webkit_web_view_call_async_javascript_function(
      view_, kBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        GError* error = nullptr;
        std::expected<void, std::string> outcome;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        } else if (error) {
          outcome = std::unexpected(std::string(error->message));
        }
        g_clear_error(&error);
        if (!outcome) {
          common::log::debug("window_shell", "could not deliver events to the page",
                             {{"error", outcome.error()}});
        }
        self->in_flight_ = false;
        if (!self->traced_batch_.empty()) {
          common::live_trace::mark_batch("handled", self->traced_batch_);
          self->traced_batch_.clear();
        }
        if (self->queue_.size() > 0 || self->queue_.holds_reports()) self->schedule_flush();
      },
      this);
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkShell*>(self_ptr);
  // A new document: its channels and listeners start afresh.
  self->generation_.fetch_add(1);
  self->queue_.reset();
  // A sender held back for what the old page never took goes on.
  if (self->queue_.holds_reports()) self->schedule_flush();
  self->watches_.clear();
  self->watches_.set_visible(true);
  self->arm_watches();
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The page saves a file by following a link to a blob it made (`<a download>`): that becomes
  // a download, which the shell writes where the user says.
  if (uri && is_page_blob(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (uri && is_app_document(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

bool GtkShell::serves_calls() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_app_document(uri);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !has_origin(uri, kAppOrigin) || !path) {
    finish_with(request, 404, "text/plain; charset=utf-8", "not found", {});
    return;
  }
  auto file = serve_asset(self->config_.assets, path, kDevelopment);
  if (!file) {
    finish_with(request, file.error() == ServeError::NotFound ? 404 : 500,
                "text/plain; charset=utf-8",
                file.error() == ServeError::NotFound ? "not found" : "corrupt", {});
    return;
  }
  HeaderList headers;
  if (!file->content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", file->content_security_policy);
  }
  finish_with(request, 200, file->content_type, std::move(file->body), headers);
}

void GtkShell::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const HeaderList cors = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    finish_with(request, 204, "text/plain", "",
                {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"}});
    return;
  }
  if (webkit_uri_scheme_request_get_web_view(request) != self->view_ || !self->serves_calls() ||
      !method || std::string_view(method) != "POST") {
    finish_with(request, 403, "text/plain; charset=utf-8", "refused", cors);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string name = percent_decode(path && *path == '/' ? path + 1 : "");
  std::vector<std::uint8_t> body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t buffer[64 * 1024];
    while (true) {
      const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) break;
      body.insert(body.end(), buffer, buffer + n);
    }
    g_object_unref(in);
  }
  g_object_ref(request);
  IpcReply reply([request, cors](IpcAnswer answer) {
    on_main([request, cors, text = envelope(answer)]() mutable {
      finish_with(request, 200, "text/plain; charset=utf-8", std::move(text), cors);
      g_object_unref(request);
    });
  });
  self->dispatch(IpcCall{std::move(name), BytesPayload{std::move(body)}, std::move(reply)});
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  JSCContext* js = jsc_value_get_context(value);
  if (!self->serves_calls() || !jsc_value_is_object(value)) {
    JSCValue* refused = jsc_value_new_string(js, "0\"refused\"");
    webkit_script_message_reply_return_value(reply, refused);
    g_object_unref(refused);
    return TRUE;
  }
  auto text_of = [&](const char* property) {
    JSCValue* member = jsc_value_object_get_property(value, property);
    std::string text;
    if (jsc_value_is_string(member)) {
      char* s = jsc_value_to_string(member);
      text = s;
      g_free(s);
    }
    g_object_unref(member);
    return text;
  };
  if (jsc_value_object_has_property(value, "b")) {
    self->dispatch_batch(text_of("b"), reply, js);
    return TRUE;
  }
  if (jsc_value_object_has_property(value, "w")) {
    JSCValue* result = jsc_value_new_string(js, self->handle_watch(text_of("w")).c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
  }
  std::string name = text_of("n");
  std::string payload = text_of("p");
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  IpcReply answer([reply, js](IpcAnswer a) {
    on_main([reply, js, text = envelope(a)] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  self->dispatch(IpcCall{std::move(name), JsonPayload{std::move(payload)}, std::move(answer)});
  return TRUE;
}

// Calls the page sends together, as a JSON array of [name, payload text] pairs: each is
// dispatched as if it came alone, and the reply, once every call has answered, is a JSON array of
// their answer texts in the same order. Polls that fall due together cost one message.
void GtkShell::dispatch_batch(const std::string& text, WebKitScriptMessageReply* reply,
                              JSCContext* js) {
  auto give = [reply, js](const std::string& answer) {
    JSCValue* result = jsc_value_new_string(js, answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };
  const auto calls = nlohmann::json::parse(text, nullptr, false);
  bool well_formed = calls.is_array() && !calls.empty();
  if (well_formed)
    for (const auto& call : calls)
      well_formed = well_formed && call.is_array() && call.size() == 2 && call[0].is_string() &&
                    call[1].is_string();
  if (!well_formed) {
    give("0\"a batch is a list of [name, payload] pairs\"");
    return;
  }
  // Answers come on whichever thread ran their command; the last one joins them and wakes the
  // main loop once for the whole batch rather than once per call.
  struct Gathered {
    std::mutex mutex;
    std::vector<std::string> answers;
    std::size_t left = 0;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->answers.resize(calls.size());
  gathered->left = calls.size();
  gathered->reply = webkit_script_message_reply_ref(reply);
  gathered->js = JSC_CONTEXT(g_object_ref(js));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    IpcReply answer([gathered, i](IpcAnswer a) {
      std::string all;
      {
        std::lock_guard lock(gathered->mutex);
        gathered->answers[i] = envelope(a);
        if (--gathered->left > 0) return;
        all = nlohmann::json(std::move(gathered->answers))
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      on_main([gathered, all = std::move(all)] {
        JSCValue* result = jsc_value_new_string(gathered->js, all.c_str());
        webkit_script_message_reply_return_value(gathered->reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(gathered->reply);
        g_object_unref(gathered->js);
      });
    });
    dispatch(IpcCall{calls[i][0].get<std::string>(), JsonPayload{calls[i][1].get<std::string>()},
                     std::move(answer)});
  }
}

// ["add", id, name, payload text, visible ms, hidden ms], ["remove", id] or ["visible", bool].
// The id is a channel of the page's: it hears `null` there when a watched call's answer differs
// from the last one it heard of, and then asks for it itself. An idle page is never woken.
std::string GtkShell::handle_watch(const std::string& text) {
  const auto op = nlohmann::json::parse(text, nullptr, false);
  const auto kind =
      op.is_array() && !op.empty() && op[0].is_string() ? op[0].get<std::string>() : std::string();
  const auto interval = [](const nlohmann::json& ms) {
    return ms.is_number_unsigned() && ms.get<std::uint64_t>() > 0 &&
           ms.get<std::uint64_t>() <= 86'400'000;
  };
  if (kind == "add" && op.size() == 6 && op[1].is_number_unsigned() && op[2].is_string() &&
      op[3].is_string() && interval(op[4]) && interval(op[5])) {
    watches_.add(op[1].get<std::uint64_t>(), op[2].get<std::string>(), op[3].get<std::string>(),
                 std::chrono::milliseconds(op[4].get<std::uint64_t>()),
                 std::chrono::milliseconds(op[5].get<std::uint64_t>()));
  } else if (kind == "remove" && op.size() == 2 && op[1].is_number_unsigned()) {
    watches_.remove(op[1].get<std::uint64_t>());
  } else if (kind == "visible" && op.size() == 2 && op[1].is_boolean()) {
    watches_.set_visible(op[1].get<bool>());
  } else {
    return "0\"a watch message is [add, id, name, payload, visible ms, hidden ms], [remove, id] "
           "or [visible, shown]\"";
  }
  arm_watches();
  return "1null";
}

void GtkShell::arm_watches() {
  if (watch_timer_) g_source_remove(watch_timer_);
  watch_timer_ = 0;
  const auto next = watches_.next_due();
  if (!next) return;
  const auto now = CallWatches::Clock::now();
  // A watch not run yet is due at the clock's minimum.
  const auto wait =
      *next <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  watch_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait),
      [](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<GtkShell*>(self_ptr);
        self->watch_timer_ = 0;
        self->run_watches();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::run_watches() {
  if (serves_calls()) {
    for (auto& run : watches_.take_due(CallWatches::Clock::now())) {
      std::string name = run.name;
      std::string payload = run.payload;
      IpcReply reply([self = shared_from_this(), run = std::move(run)](IpcAnswer a) {
        on_main([self, run, text = envelope(a)] { self->watch_answered(run, text); });
      });
      dispatch(IpcCall{std::move(name), JsonPayload{std::move(payload)}, std::move(reply)});
    }
  }
  arm_watches();
}

void GtkShell::watch_answered(const CallWatches::Run& run, const std::string& answer) {
  if (watches_.answered(run, answer) && queue_.push_channel(run.id, "null")) schedule_flush();
  arm_watches();
}

void GtkShell::dispatch(IpcCall call) {
  if (call.name.starts_with(kBuiltinPrefix)) {
    run_builtin(call);
    return;
  }
  if (handler && handler(call)) return;
  call.reply.fail_text(command_not_found_text(call.name));
}

App::App(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

ShellHandle App::handle() const {
  return ShellHandle(shell_);
}

int App::run(RunEventHandler handler) {
  return shell_->run(std::move(handler));
}

Builder::Builder(AppConfig config) : shell_(std::make_shared<GtkShell>(std::move(config))) {}
Builder::~Builder() = default;

ShellHandle Builder::handle() const {
  return ShellHandle(shell_);
}

Builder& Builder::setup(SetupFn setup) {
  shell_->setup = std::move(setup);
  return *this;
}

Builder& Builder::invoke_handler(IpcHandler handler) {
  shell_->handler = std::move(handler);
  return *this;
}

Builder& Builder::builtin_family(std::string family, IpcHandler handler) {
  shell_->families.insert_or_assign(std::move(family), std::move(handler));
  return *this;
}

Builder& Builder::automation(std::shared_ptr<AutomationSupport> support) {
  shell_->automation = std::move(support);
  return *this;
}

std::expected<App, std::string> Builder::build() {
  if (auto ok = shell_->init_toolkit(); !ok) return std::unexpected(ok.error());
  return App(shell_);
}

}  // namespace tamberlow::window_shell
