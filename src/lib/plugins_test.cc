/*
 * Sends hand-built calls through plugin_call and compares the replies as plain text. The fixture
 * wires the plug-ins to a recording app handle, a host without a window and services that note
 * what they were asked to launch, so nothing is started on the machine running the tests. Call
 * turns the reply callback into a string the test can wait for. The tests are mostly tables whose
 * rows run in order against shared state: a later row depends on the file, store or database an
 * earlier row left behind, so rows cannot be reordered freely.
 */
#include "src/lib/plugins.h"

#include <sqlite3.h>

#include <future>

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;
using nlohmann::json;

// A host without a window, whose chooser (when `chosen` is set) answers
// with those paths.
class FakeHost : public wv::Host {
 public:
  std::expected<void, std::string> Emit(std::string_view, std::string_view) override { return {}; }
  // Runs the work at once on the calling thread, so the tests need no event loop.
  void Post(std::function<void()> work) override { work(); }
  void RequestExit() override {}
  // Records the dialog and answers before returning. While `chosen` is unset the base class gives
  // the answer instead, which is how the test reaches the refusals for a missing window.
  void ShowFileDialog(wv::FileDialog dialog, wv::FileDialogDone done) override {
    if (!chosen) return wv::Host::ShowFileDialog(std::move(dialog), std::move(done));
    shown.push_back(std::move(dialog));
    done(*chosen);
  }
  // Has three states: unset means no chooser, an empty list means the user cancelled, and
  // otherwise these are the picked paths.
  std::optional<std::vector<std::string>> chosen;
  std::vector<wv::FileDialog> shown;
};

// The service lambdas capture `this` and write to `launched_`, which works because they live in
// `context_`, a member of the same fixture.
class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() {
    // Two folders are set and the downloads folder is left out on purpose of the table in
    // SmallServices, where it has to come back as null.
    app_.SetFolder(common::BaseFolder::kAppData, "/data/corvane");
    app_.SetFolder(common::BaseFolder::kResource, "/opt/corvane");
    context_.app = &app_;
    context_.host = &host_;
    context_.services.launch_uri = [this](const std::string& uri) -> std::expected<void, std::string> {
      launched_.push_back(uri);
      return {};
    };
    context_.services.reveal = [this](const fs::path& path) -> std::expected<void, std::string> {
      // The prefix tells a reveal from a launched address, since both go into the same list.
      launched_.push_back("reveal " + path.string());
      return {};
    };
    context_.services.notify = [](const std::string& title,
                                  const std::string& body) -> std::expected<void, std::string> {
      // An empty title is refused so that a test can see a service's own error text arrive as the
      // answer.
      if (title.empty()) return std::unexpected(std::string("no title"));
      (void)body;
      return {};
    };
  }

  // "ok <json>" or "err <json>", or "unhandled"; waits for answers that
  // come from another thread.
  std::string Call(const std::string& name, json args = json::object(),
                   std::optional<std::string> bytes = std::nullopt) {
    // Shared with the reply lambda, which keeps the promise alive until the answer comes, possibly
    // from another thread.
    auto answer = std::make_shared<std::promise<std::string>>();
    wv::Call call;
    call.name = name;
    call.args = std::move(args);
    call.bytes = std::move(bytes);
    call.reply = std::make_shared<wv::Reply>([answer](bool ok, std::string text) {
      // A promise takes one value, so a second answer to the same call would throw here instead of
      // going unnoticed.
      answer->set_value((ok ? "ok " : "err ") + text);
    });
    auto future = answer->get_future();
    // An unhandled call gets no reply, so this has to return before the wait below, which would
    // otherwise block forever.
    if (!plugin_call(context_, call)) return "unhandled";
    // Drops the test's own reference first, so that during the wait only the plug-in's side can
    // still be holding the reply.
    call.reply.reset();
    return future.get();
  }

  common::RecordingAppHandle app_;
  FakeHost host_;
  PluginContext context_;
  std::vector<std::string> launched_;
  testutil::ScratchDir dir_{"plugins"};
};

TEST_F(PluginsTest, FileSystemCalls) {
  const std::string file = dir_.Path("notes.txt").string();
  const std::string folder = dir_.path().string();
  struct Case {
    std::string name;
    json args;
    // No value means a call without a payload, which is not the same as an empty one: write_file
    // rejects the missing payload.
    std::optional<std::string> bytes;
    std::string answer;
  };
  // The rows follow one file through its life. "hello" gives size 5, is copied and then removed;
  // the parts "par" at offset 0 and "ts" at offset 3 then give 3 + 2 = 5 bytes again. Answers are
  // compared as exact text, which works because nlohmann::json writes object keys in sorted order.
  const Case cases[] = {
      {"plugin:fs|exists", {{"path", file}}, {}, "ok false"},
      {"plugin:fs|write_file", {{"path", file}}, "hello", "ok null"},
      {"plugin:fs|exists", {{"path", file}}, {}, "ok true"},
      {"plugin:fs|stat", {{"path", file}}, {}, R"(ok {"isDirectory":false,"isFile":true,"size":5})"},
      {"plugin:fs|mkdir", {{"path", folder + "/a/b"}, {"recursive", true}}, {}, "ok null"},
      {"plugin:fs|copy_file", {{"fromPath", file}, {"toPath", folder + "/a/copy.txt"}}, {}, "ok null"},
      {"plugin:fs|read_dir", {{"path", folder + "/a"}}, {},
       R"(ok [{"isDirectory":true,"isFile":false,"name":"b"},{"isDirectory":false,"isFile":true,"name":"copy.txt"}])"},
      {"plugin:fs|remove", {{"path", folder + "/a"}}, {},
       "err \"" + folder + "/a: not a regular file\""},
      {"plugin:fs|remove", {{"path", file}}, {}, "ok null"},
      {"plugin:fs|write_file", {{"path", file}, {"offset", 0}}, "par", "ok null"},
      {"plugin:fs|write_file", {{"path", file}, {"offset", 3}, {"last", true}}, "ts", "ok null"},
      {"plugin:fs|stat", {{"path", file}}, {}, R"(ok {"isDirectory":false,"isFile":true,"size":5})"},
      {"plugin:fs|write_file", {{"path", file}, {"offset", -1}}, "x",
       "err \"invalid args `offset` for command `plugin:fs|write_file`: expected a byte offset\""},
      {"plugin:fs|remove", {{"path", file}}, {}, "ok null"},
      {"plugin:fs|write_file", {{"path", file}}, {},
       "err \"invalid args `bytes` for command `plugin:fs|write_file`: the call carries no bytes "
       "payload\""},
      {"plugin:fs|exists", {{"path", "notes.txt"}}, {},
       "err \"invalid args `path` for command `plugin:fs|exists`: notes.txt: not an absolute "
       "path\""},
      {"plugin:fs|stat", json::object(), {},
       "err \"invalid args `path` for command `plugin:fs|stat`: command plugin:fs|stat missing "
       "required key path\""},
      {"plugin:fs|mkdir", {{"path", 3}}, {},
       "err \"invalid args `path` for command `plugin:fs|mkdir`: expected a string\""},
      {"plugin:fs|chmod", {{"path", file}}, {}, "unhandled"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one broken row can make the rows that
  // build on it fail too; look at the first failure.
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args, c.bytes), c.answer) << c.name;
  // The copy keeps its content although its source was removed and rewritten in the meantime.
  EXPECT_EQ(dir_.ReadText("a/copy.txt"), "hello");
}

TEST_F(PluginsTest, SqlCallsReadTheEngineDatabase) {
  // The file name matters: the refusal text in the table below says that a database.db is what can
  // be opened.
  const fs::path path = dir_.Path("database.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE images (image_id INTEGER, name TEXT);"
                             "INSERT INTO images VALUES (7, 'a.jpg');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the load, so the test holds no connection of its own while the plug-in reads the
  // file.
  sqlite3_close(db);
  const std::string url = "sqlite:" + path.string() + "?mode=ro";
  const std::string loaded = Call("plugin:sql|load", {{"url", url}});
  ASSERT_TRUE(loaded.starts_with("ok ")) << loaded;
  // Skips the three characters of "ok " and keeps the id as JSON, so it goes back in later calls
  // with the type it came with.
  const json id = json::parse(loaded.substr(3));
  struct Case {
    std::string name;
    json args;
    std::string answer;
  };
  // The value 7 is bound to $1 rather than written into the statement. The close row has to follow
  // the select that uses the id, while `execute` stays unhandled whatever id it is given.
  const Case cases[] = {
      {"plugin:sql|select",
       {{"db", id}, {"sql", "SELECT image_id, name FROM images WHERE image_id = $1"}, {"params", {7}}},
       R"(ok [{"image_id":7,"name":"a.jpg"}])"},
      {"plugin:sql|select", {{"db", id}, {"sql", "DELETE FROM images"}},
       "err \"only reading statements can be run\""},
      {"plugin:sql|select", {{"db", "one"}, {"sql", "SELECT 1"}},
       "err \"invalid args `db` for command `plugin:sql|select`: expected a database id\""},
      {"plugin:sql|load", {{"url", "sqlite:" + path.string()}},
       "err \"only \\\"sqlite:<absolute path of a database.db>?mode=ro\\\" can be opened: sqlite:" +
           path.string() + "\""},
      {"plugin:sql|close", {{"db", id}}, "ok null"},
      {"plugin:sql|execute", {{"db", id}, {"sql", "DELETE FROM images"}}, "unhandled"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args), c.answer) << c.name;
}

TEST_F(PluginsTest, StoreCalls) {
  const fs::path data = dir_.Path("data/corvane");
  // Background writing is off, so the saved file can be read below without waiting for another
  // thread.
  wv::KeyValueStores stores(data, /*background=*/false);
  context_.stores = &stores;
  fs::create_directories(data);
  // Planted before any load, for the check at the end that an unreadable store is moved aside.
  dir_.WriteText("data/corvane/broken", "not json");
  struct Case {
    std::string name;
    json args;
    std::string answer;  // "*" for a prefix match on "ok {\"rid\":"
  };
  // The first load in fresh stores yields id 1, which the other rows spell out. After the close,
  // `get` reports an unknown store, yet `set` without a value still reports the missing argument,
  // so arguments are checked before the store is looked up. An explicit null is accepted as a
  // value; a missing one is not.
  const Case cases[] = {
      {"plugin:store|load", {{"name", "application.json"}, {"autoSaveMs", 1000}},
       R"(ok {"rid":1,"setAside":null})"},
      {"plugin:store|get", {{"rid", 1}, {"key", "settings"}}, "ok null"},
      {"plugin:store|set", {{"rid", 1}, {"key", "settings"}, {"value", {{"language", "de"}}}},
       "ok null"},
      {"plugin:store|set", {{"rid", 1}, {"key", "gone"}, {"value", nullptr}}, "ok null"},
      {"plugin:store|get", {{"rid", 1}, {"key", "settings"}}, R"(ok {"language":"de"})"},
      {"plugin:store|save", {{"rid", 1}}, "ok null"},
      {"plugin:store|close", {{"rid", 1}}, "ok null"},
      {"plugin:store|get", {{"rid", 1}, {"key", "settings"}},
       "err \"no open store with id 1\""},
      {"plugin:store|load", {{"name", "../evil"}, {"autoSaveMs", 0}},
       "err \"invalid store name `../evil`: a plain file name of letters, digits, '.', '_' and "
       "'-' is needed\""},
      {"plugin:store|set", {{"rid", 1}, {"key", "k"}},
       "err \"invalid args `value` for command `plugin:store|set`: command plugin:store|set "
       "missing required key value\""},
      {"plugin:store|get", {{"rid", "1"}, {"key", "k"}},
       "err \"invalid args `rid` for command `plugin:store|get`: expected a store id\""},
      {"plugin:store|delete", {{"rid", 1}, {"key", "k"}}, "unhandled"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args), c.answer) << c.name;
  // Compared as parsed JSON, so the layout of the file does not matter. The "gone" entry shows
  // that null is saved and not treated as a removal.
  EXPECT_EQ(json::parse(dir_.ReadText("data/corvane/application.json")),
            json::parse(R"({"settings": {"language": "de"}, "gone": null})"));
  // From data/corvane, the name "../evil" would have landed exactly here.
  EXPECT_FALSE(fs::exists(dir_.Path("data/evil")));

  const json loaded = json::parse(Call("plugin:store|load", {{"name", "broken"}}).substr(3));
  const std::string aside = loaded["setAside"].get<std::string>();
  EXPECT_EQ(fs::path(aside).parent_path(), data);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the name open.
  EXPECT_EQ(fs::path(aside).filename().string().rfind("broken.unreadable-", 0), 0u);
}

TEST_F(PluginsTest, OpenerOpensOnlyWebAndMailAddressesAndFolders) {
  const std::string file = dir_.WriteText("run.sh", "#!/bin/sh\n").string();
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    bool opened;
  };
  // The scheme is matched without regard to case, and "https:" with nothing after it is refused.
  // The script file cannot be opened, but it can be revealed in its folder.
  const Case cases[] = {
      {"plugin:opener|open_url", "url", "https://example.org/docs", true},
      {"plugin:opener|open_url", "url", "HTTPS://example.org", true},
      {"plugin:opener|open_url", "url", "mailto:support@example.org", true},
      {"plugin:opener|open_url", "url", "http://example.org", false},
      {"plugin:opener|open_url", "url", "file:///etc/passwd", false},
      {"plugin:opener|open_url", "url", "javascript:alert(1)", false},
      {"plugin:opener|open_url", "url", "https:", false},
      {"plugin:opener|open_url", "url", "example.org", false},
      {"plugin:opener|open_path", "path", dir_.path().string(), true},
      {"plugin:opener|open_path", "path", file, false},
      {"plugin:opener|reveal", "path", file, true},
      {"plugin:opener|reveal", "path", dir_.Path("none").string(), false},
  };
  for (const Case& c : cases) {
    launched_.clear();
    const std::string answer = Call(c.name, {{c.key, c.value}});
    EXPECT_EQ(answer.rfind(c.opened ? "ok" : "err", 0), 0u) << c.value << ": " << answer;
    // Checks the service as well as the answer: a refused value must not have reached it.
    EXPECT_EQ(launched_.size(), c.opened ? 1u : 0u) << c.value;
  }
  EXPECT_EQ(Call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "err \"only https and mailto addresses can be opened: file:///etc/passwd\"");
  EXPECT_EQ(Call("plugin:opener|open_path", {{"path", file}}),
            "err \"only folders can be opened: " + file + "\"");
  launched_.clear();
  Call("plugin:opener|open_path", {{"path", "/tmp"}});
  // A folder is opened through launch_uri as a file address, not through reveal, whose entries
  // carry a prefix.
  EXPECT_EQ(launched_, std::vector<std::string>{"file:///tmp"});
}

TEST_F(PluginsTest, DialogsNeedTheWindow) {
  EXPECT_EQ(Call("plugin:dialog|open", {{"directory", true}}),
            "err \"open needs the application window\"");
  EXPECT_EQ(Call("plugin:dialog|save"), "err \"save needs the application window\"");
  // FakeHost overrides no clipboard function, so this too is answered by the base class.
  EXPECT_EQ(Call("plugin:clipboard|write_text", {{"text", "x"}}),
            "err \"write_text needs the application window\"");

  host_.chosen = std::vector<std::string>{"/photos/a", "/photos/b"};
  EXPECT_EQ(Call("plugin:dialog|open",
                 {{"multiple", true},
                  {"title", "Images"},
                  {"filters", {{{"name", "JPEG"}, {"extensions", {"jpg", "jpeg"}}}}}}),
            R"(ok ["/photos/a","/photos/b"])");
  // The dialog refused earlier was never recorded, so the list holds just this one.
  ASSERT_EQ(host_.shown.size(), 1u);
  EXPECT_EQ(host_.shown[0].title, "Images");
  EXPECT_EQ(host_.shown[0].filters.at(0).extensions, (std::vector<std::string>{"jpg", "jpeg"}));
  // Saving yields a single path: of the two chosen ones, the first.
  EXPECT_EQ(Call("plugin:dialog|save", {{"defaultPath", "/photos/out.zip"}}), R"(ok "/photos/a")");
  // An empty choice stands for a cancelled dialog and must come back as null, not as an error.
  host_.chosen = std::vector<std::string>{};
  EXPECT_EQ(Call("plugin:dialog|open"), "ok null");
  EXPECT_EQ(Call("plugin:dialog|open", {{"filters", "jpg"}}),
            "err \"invalid args `filters` for command `plugin:dialog|open`: expected a list of "
            "{name, extensions}\"");
}

TEST_F(PluginsTest, SmallServices) {
  // The locale comes from LANG: "de_DE.UTF-8" loses its character set and gets a hyphen, giving
  // "de-DE". The two variables below take precedence over LANG by POSIX rules, so they are emptied
  // to keep the machine's own settings out.
  testutil::ScopedEnv lang("LANG", "de_DE.UTF-8");
  testutil::ScopedEnv all("LC_ALL", "");
  testutil::ScopedEnv messages("LC_MESSAGES", "");
  struct Case {
    std::string name;
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {"plugin:os|locale", json::object(), R"(ok "de-DE")"},
      {"plugin:app|version", json::object(), R"(ok "0.9.5")"},
      {"plugin:path|folders", json::object(),
       R"(ok {"appLocalData":"/data/corvane","downloads":null,"resources":"/opt/corvane"})"},
      {"plugin:notification|permission", json::object(), R"(ok "granted")"},
      {"plugin:notification|request", json::object(), R"(ok "granted")"},
      {"plugin:notification|send", {{"title", "Done"}, {"body", "Sparse model"}}, "ok null"},
      {"plugin:notification|send", {{"title", ""}}, R"(err "no title")"},
      {"plugin:unknown|x", json::object(), "unhandled"},
      {"hardware_capability_command", json::object(), "unhandled"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args), c.answer) << c.name;
}

}  // namespace
}  // namespace corvane::lib
