/*
 * Opens one GTK window around a WebKit view, serves pages and local files to it over a custom URI
 * scheme, and carries messages between page scripts and the program. A page message enters at
 * OnMessage, becomes a call handed to Deliver, and its reply travels back as a script queued by
 * Post and run by Drain on the GTK loop. Events sent with Emit take the same queue. The queue is
 * the state guarded by the mutex; the view, window and drag flags are used without a lock and
 * belong to the GTK thread. Run connects its handlers before the loop starts, and OnReady loads
 * the first page.
 */
#include "platform/webview/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/webview/asset_protocol.h"

namespace platform::webview {
namespace {

// The trailing slash is part of the match: without it a longer host that merely begins with "app"
// or "asset" would pass the prefix tests.
constexpr std::string_view kAppPrefix = "corvane://app/";
constexpr std::string_view kAssetPrefix = "corvane://asset/";

// Post, Emit and RequestExit may be called from other threads, because they only touch the locked
// queue; the rest calls GTK or WebKit directly and needs the GTK thread. Queued work and signal
// handlers hold a bare pointer to this object, so it must not be destroyed while they can still
// run.
class Window : public Host {
 public:
  explicit Window(App app) : app_(std::move(app)) {}

  std::expected<void, std::string> Run();

  // The payload is spliced into the script as it stands, so it must already be valid JSON; payload
  // text 1 ends up as "payload":1. Success means that the script was queued, not that the page
  // received it.
  std::expected<void, std::string> Emit(std::string_view event,
                                        std::string_view json_payload) override {
    // The script is built here, not inside the lambda, because the two views may no longer be
    // valid when the work runs.
    Post([this, script = "window.__CORVANE_RECEIVE__({\"event\":" + JsonString(event) +
                         ",\"payload\":" + std::string(json_payload) + "})"] {
      RunScript(script);
    });
    return {};
  }

  // Work runs on the GTK loop in the order it was posted, never inside the
  // caller.
  void Post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // One idle source serves the whole queue: if three items are posted before Drain runs, the
      // first schedules it and the other two only join the queue.
      if (scheduled_) return;
      scheduled_ = true;
    }
    // Default priority puts this work ahead of ordinary idle callbacks and GTK's redraws, which
    // run at lower priorities.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Window::Drain, this, nullptr);
  }

  // Going through the queue moves the exit onto the GTK thread and lets work posted earlier, such
  // as a last event, run first.
  void RequestExit() override {
    Post([this] { Close(); });
  }

  void ShowFileDialog(FileDialog dialog, FileDialogDone done) override;
  // Unlike Emit, this calls GTK at once and so must run on the GTK thread. The size is passed
  // because a view need not end in a zero byte, and the store call asks the clipboard manager to
  // keep the text after the process ends.
  std::expected<void, std::string> WriteClipboardText(std::string_view text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  }

 private:
  // Empties the queue in one go, including items that the work itself posts meanwhile.
  static gboolean Drain(gpointer self_pointer) {
    auto* self = static_cast<Window*>(self_pointer);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) {
          // Cleared under the same lock that saw the queue empty. A Post coming just after finds
          // false and schedules a new Drain; if the lock were released in between, its item could
          // be left waiting with no source to run it.
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        work = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // Runs with the lock released, since the work may call Post, which takes the same
      // non-recursive mutex.
      work();
    }
  }

  void RunScript(const std::string& script) {
    // The view is null before Run creates it and again after the loop ends; scripts are dropped
    // then.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // The flag lets the exit happen once, whichever comes first of the window's close button and
  // RequestExit. OnReady also sets it when setup fails, so kExitRequested is not reported in that
  // case.
  void Close() {
    if (closed_) return;
    closed_ = true;
    if (app_.on_run_event) app_.on_run_event(RunEvent::kExitRequested);
    gtk_main_quit();
  }

  // Looks at the address of the page the view shows, not at the sender of a particular message.
  bool FromOurPage() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && std::string_view(uri).substr(0, kAppPrefix.size()) == kAppPrefix;
  }

  void OnMessage(const std::string& text);
  void OnSchemeRequest(WebKitURISchemeRequest* request);
  static void SchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Window*>(self)->OnSchemeRequest(request);
  }
  // Adapter for the signal form that wraps the value in a result object; Run picks between this
  // and MessageAsValue. The value is borrowed from the result and is not released here.
  static void MessageAsResult(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
    MessageAsValue(nullptr, webkit_javascript_result_get_js_value(result), self);
  }
  static void MessageAsValue(WebKitUserContentManager*, JSCValue* value, gpointer self) {
    // Page scripts must send text they have already serialized; a bare object or number is
    // dropped.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    static_cast<Window*>(self)->OnMessage(text);
    g_free(text);
  }
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->Close();
    return TRUE;  // the loop ends; the window goes with the process
  }
  static gboolean OnReady(gpointer self);

  // Files dragged onto the window, sent as "window.drag_drop" {kind, paths}.
  // GTK ends a drop with a leave before the drop itself, so a leave is sent
  // only when no drop follows it.
  void EmitDragDrop(std::string_view kind, const std::vector<std::string>& paths) {
    (void)Emit("window.drag_drop", nlohmann::json{{"kind", kind}, {"paths", paths}}.dump());
  }
  // A drag that ends in a drop is reported as "enter", "over" for each further motion, then
  // "drop". The paths are empty until the drop, when the data is read.
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self_pointer) {
    auto* self = static_cast<Window*>(self_pointer);
    self->EmitDragDrop(self->dragging_ ? "over" : "enter", {});
    self->dragging_ = true;
    self->dropping_ = false;
    return FALSE;  // the web view goes on with its own handling
  }
  // The decision waits for an idle callback, by which time a drop following this leave has set
  // dropping_.
  static void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self_pointer) {
    g_idle_add(&Window::AfterDragLeave, self_pointer);
  }
  static gboolean AfterDragLeave(gpointer self_pointer) {
    auto* self = static_cast<Window*>(self_pointer);
    if (self->dragging_ && !self->dropping_) self->EmitDragDrop("leave", {});
    // While a drop is under way both flags are left for OnDragDataReceived to clear. If the data
    // has already arrived, both are false and nothing is sent here.
    if (!self->dropping_) self->dragging_ = false;
    return G_SOURCE_REMOVE;
  }
  // Only marks the drop. Returning FALSE lets the web view's own handler go on and ask for the
  // data that OnDragDataReceived then reads.
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self_pointer) {
    static_cast<Window*>(self_pointer)->dropping_ = true;
    return FALSE;
  }
  static void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                 guint, guint, gpointer self_pointer) {
    auto* self = static_cast<Window*>(self_pointer);
    if (!self->dropping_) return;  // the web view asking for data while dragging
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    self->EmitDragDrop("drop", paths);
    self->dragging_ = false;
    self->dropping_ = false;
  }

  App app_;
  // Guards queue_ and scheduled_ only.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool dragging_ = false;
  bool dropping_ = false;
  // Set by OnReady, which as an idle callback cannot return an error itself; Run hands it to its
  // caller after the loop.
  std::optional<std::string> setup_error_;
};

// One chooser, alive until its response.
struct PendingDialog {
  GtkFileChooserNative* chooser;
  FileDialogDone done;
};

// Takes over the PendingDialog allocated by ShowFileDialog and frees it once the callback returns.
// Any response other than accept passes an empty list, which is how the caller learns of a cancel.
void OnDialogResponse(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = names; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    // Both the list and the names in it belong to the caller, so both are freed; the paths were
    // copied above.
    g_slist_free_full(names, g_free);
  }
  // Drops the reference obtained when the chooser was created, after the names have been read from
  // it.
  g_object_unref(native);
  pending->done(std::move(paths));
}

// Returns as soon as the dialog is shown; the choice arrives later through OnDialogResponse.
// Saving takes precedence over the directory flag and ignores multiple selection.
void Window::ShowFileDialog(FileDialog dialog, FileDialogDone done) {
  const bool save = dialog.kind == FileDialog::Kind::kSave;
  const GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      dialog.title.empty() ? nullptr : dialog.title.c_str(),
      window_ != nullptr ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, !save && dialog.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing folder is simply opened. Otherwise, when saving to "/tmp/new.txt", the dialog
  // opens "/tmp" and proposes "new.txt", as the file need not exist yet; when opening, the file
  // itself is preselected. The error code overload makes an unreadable path count as no folder
  // instead of throwing.
  if (!dialog.default_path.empty()) {
    const std::filesystem::path path(dialog.default_path);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  for (const FileDialog::Filter& wanted : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      // Extensions match in either case.
      std::string pattern = "*.";
      // GTK patterns are case-sensitive, so each letter becomes a two-letter set: "mp4" gives
      // "*.[mM][pP]4". The cast to unsigned char is needed because the character functions are
      // undefined for negative values.
      for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
          pattern += '[';
          pattern += static_cast<char>(std::tolower(u));
          pattern += static_cast<char>(std::toupper(u));
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* pending = new PendingDialog{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(&OnDialogResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Answers with status 200 and the whole of the bytes. The stream holds its own reference, so the
// caller still releases its own. An empty policy sends no policy header.
void FinishWithBytes(WebKitURISchemeRequest* request, GBytes* bytes, std::string_view mime,
                     const std::string& csp) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // Pages and assets have different hosts and thus different origins; this header lets page
  // scripts read asset responses.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "corvane://app");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void FinishWithStatus(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GBytes* empty = g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(empty);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(empty);
}

// Serves embedded pages under the app prefix and files from disk under the asset prefix; any other
// host gets 403.
void Window::OnSchemeRequest(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (uri.substr(0, kAppPrefix.size()) == kAppPrefix) {
    const EmbeddedFile* file = FindPage(app_.files, uri.substr(kAppPrefix.size()), app_.entry);
    if (file == nullptr) {
      FinishWithStatus(request, 404, "Not Found");
      return;
    }
    // The bytes are not copied, so the embedded data must stay in place for as long as WebKit
    // reads the response.
    GBytes* bytes = g_bytes_new_static(file->bytes.data(), file->bytes.size());
    FinishWithBytes(request, bytes, file->mime,
                    ContentSecurityPolicy("corvane://app", "", "corvane://asset",
                                          WebOrigin(kMapTilesUrl)));
    g_bytes_unref(bytes);
    return;
  }
  if (uri.substr(0, kAssetPrefix.size()) != kAssetPrefix) {
    FinishWithStatus(request, 403, "Forbidden");
    return;
  }
  const std::optional<std::filesystem::path> path = AssetFile(uri.substr(kAssetPrefix.size()));
  GError* error = nullptr;
  // A path refused by AssetFile and a file that cannot be mapped both end in the same 404; error
  // stays null in the first case.
  GMappedFile* mapped = path ? g_mapped_file_new(path->c_str(), FALSE, &error) : nullptr;
  if (mapped == nullptr) {
    if (error != nullptr) g_error_free(error);
    FinishWithStatus(request, 404, "Not Found");
    return;
  }
  GBytes* whole = g_mapped_file_get_bytes(mapped);
  // The bytes keep the mapping alive by their own reference, so the file can be released at once.
  g_mapped_file_unref(mapped);
  const std::uint64_t size = g_bytes_get_size(whole);
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header =
      request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  const RangeRequest range = ParseRange(range_header ? range_header : "", size);
  const std::string mime(MimeTypeFor(path->filename().string()));
  if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
    FinishWithStatus(request, 416, "Range Not Satisfiable");
  } else if (range.kind == RangeRequest::Kind::kPartial) {
    // Both ends of the range are inclusive, hence the added one: first 0 and last 99 of a
    // 1000-byte file give 100 bytes and the header "bytes 0-99/1000". The part shares the mapped
    // memory instead of copying it.
    GBytes* part = g_bytes_new_from_bytes(whole, range.first, range.last - range.first + 1);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(part);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(part)));
    webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string content_range = "bytes " + std::to_string(range.first) + "-" +
                                      std::to_string(range.last) + "/" + std::to_string(size);
    soup_message_headers_append(headers, "Content-Range", content_range.c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(part);
  } else {
    FinishWithBytes(request, whole, mime, "");
  }
  g_bytes_unref(whole);
}

// Turns one page message into a Call for Deliver. Messages from another page, malformed JSON and
// messages without an integer id are dropped silently, since without an id no reply could be
// matched to its request.
void Window::OnMessage(const std::string& text) {
  if (!FromOurPage()) return;
  // Exceptions are switched off, so bad text gives a discarded value; an exception must not unwind
  // through the C signal code that called this.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("id") ||
      !message["id"].is_number_integer()) {
    return;
  }
  const std::string id = message["id"].dump();
  // The id goes back as the same JSON number: for id 7 the page receives {"id":7,"ok":...} or
  // {"id":7,"err":...}. The result must already be JSON text, and Post allows the reply to be
  // given from another thread.
  auto reply = std::make_shared<Reply>([this, id](bool ok, std::string json) {
    Post([this, script = "window.__CORVANE_RECEIVE__({\"id\":" + id +
                         (ok ? ",\"ok\":" : ",\"err\":") + json + "})"] { RunScript(script); });
  });
  std::optional<std::string> bytes;
  if (message.contains("bytes") && message["bytes"].is_string()) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(message["bytes"].get<std::string>().c_str(), &length);
    // Built with the decoded length, so zero bytes inside the data survive. A message without
    // "bytes" leaves the optional unset, which differs from sending empty data.
    bytes = std::string(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
  }
  std::optional<Call> call = ReadCall(message, std::move(reply), std::move(bytes));
  if (call) Deliver(app_, std::move(*call));
}

// Keeps the view on the program's own pages. Links with one of the listed schemes open in the
// desktop's default application, and other targets go nowhere. A request for a new window is
// always ignored here, even for an app address. Returning FALSE leaves the remaining decision
// types to WebKit.
gboolean Window::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      target.substr(0, kAppPrefix.size()) == kAppPrefix) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      g_app_info_launch_default_for_uri(std::string(target).c_str(), nullptr, nullptr);
      break;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs once the loop is going, so that setup can use the host and a failure has a loop to quit.
// The page is loaded only after setup succeeds, so its first calls cannot arrive before that.
gboolean Window::OnReady(gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (self->app_.setup) {
    auto ready = self->app_.setup(*self);
    if (!ready) {
      self->setup_error_ = "Failed to setup app: " + ready.error();
      // Makes a later Close, perhaps posted by setup itself, do nothing.
      self->closed_ = true;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  const std::string uri = std::string(kAppPrefix) + self->app_.entry;
  webkit_web_view_load_uri(self->view_, uri.c_str());
  return G_SOURCE_REMOVE;
}

// Builds the window and blocks until the loop ends. The scheme, the shim script and the message
// handler must be in place before OnReady loads the page, which depends on them.
std::expected<void, std::string> Window::Run() {
  // Unlike gtk_init, this variant reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("Failed to setup app: cannot open the display"));
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "corvane", &Window::SchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Being secure keeps the scheme's pages from being treated as insecure content; being
  // CORS-enabled lets the app origin make cross-origin requests to the asset origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, "corvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvane");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string shim = ShimScript("window", "", kAssetPrefix);
  // Injected at document start so that it is there before the page's own scripts run, and only in
  // the top frame, not in embedded ones.
  WebKitUserScript* script = webkit_user_script_new(
      shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The message's type differs between WebKitGTK releases of this API.
  GSignalQuery query{};
  // Needs the content manager created above: the lookup finds the signal only once its class has
  // been loaded.
  g_signal_query(g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                 &query);
  const bool as_value = query.n_params > 0 && query.param_types[0] == JSC_TYPE_VALUE;
  g_signal_connect(content, "script-message-received::corvane",
                   as_value ? G_CALLBACK(&Window::MessageAsValue)
                            : G_CALLBACK(&Window::MessageAsResult),
                   this);
  // Registered after the signal is connected, so no message can arrive without a handler.
  webkit_user_content_manager_register_script_message_handler(content, "corvane");

  // Context and content manager can be set only at construction, hence the property form.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::OnDecidePolicy), this);

  g_signal_connect(view_, "drag-motion", G_CALLBACK(&Window::OnDragMotion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&Window::OnDragLeave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&Window::OnDragDrop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Window::OnDragDataReceived), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  gtk_widget_set_name(window, app_.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), app_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), app_.width, app_.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Window::OnDelete), this);
  gtk_widget_show_all(window);

  g_idle_add(&Window::OnReady, this);
  gtk_main();
  // Reported after the loop ends for whatever reason, a failed setup included.
  if (app_.on_run_event) app_.on_run_event(RunEvent::kExit);
  // From here on RunScript drops scripts.
  view_ = nullptr;
  if (setup_error_) return std::unexpected(*setup_error_);
  return {};
}

}  // namespace

// Blocks the calling thread, which becomes the GTK thread, until the window closes. The error is
// either a missing display or the text of a failed setup.
std::expected<void, std::string> RunWindow(App app) {
  // The host outlives the loop: tasks may still hold it when the process ends.
  auto* window = new Window(std::move(app));
  return window->Run();
}

}  // namespace platform::webview
