#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "tamberlow/window_shell/assets.hpp"
#include "tamberlow/window_shell/config.hpp"
#include "tamberlow/window_shell/ipc.hpp"
#include "tamberlow/window_shell/shell_handle.hpp"

namespace tamberlow::window_shell {

// The built interface files, generated at build time into this library.
const AssetTable& embedded_assets();

using SetupFn = std::function<std::expected<void, std::string>(ShellHandle)>;
using RunEventHandler = std::function<void(ShellHandle, const RunEvent&)>;

class GtkShell;

// WebDriver support, linked only into test executables (window_shell_automation): the product
// has none of it.
class AutomationSupport {
 public:
  virtual ~AutomationSupport();
  // Called with the WebKitWebContext before any view exists; `main_view` gives the WebKitWebView
  // that an automation session is to drive.
  virtual void attach(void* web_context, std::function<void*()> main_view) = 0;
  // The folder that a save the page asks for is written to, with no dialog.
  virtual std::string save_folder() const = 0;
  // Takes a notification the page shows in place of the desktop: recorded, not shown. True when
  // it is to be clicked at once, as a user would.
  virtual bool record_notification(const std::string& title, const std::string& body,
                                   const std::string& tag) = 0;
};

class App {
 public:
  App(App&&) noexcept;
  ~App();

  ShellHandle handle() const;
  // Opens the main window, runs the setup closure once (a failure ends the process with
  // "Failed to setup app: {error}"), gives the handler the ready event and every later run event,
  // and returns the exit code when the loop ends. A restart request starts the program again
  // instead of returning.
  int run(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<GtkShell> shell);
  std::shared_ptr<GtkShell> shell_;
};

class Builder {
 public:
  explicit Builder(AppConfig config);
  ~Builder();

  // A second value of one type is a programming error: it ends the process.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!handle().manage(std::move(value))) {
      std::fprintf(stderr, "state for type %s is already managed\n", typeid(T).name());
      std::abort();
    }
    return *this;
  }
  Builder& setup(SetupFn setup);
  Builder& invoke_handler(IpcHandler handler);
  // Answers the granted built-in commands of one family (the part of the name before the dot,
  // "updater") in the shell's place; the handler must answer every call it is given.
  Builder& builtin_family(std::string family, IpcHandler handler);
  Builder& automation(std::shared_ptr<AutomationSupport> support);

  // Initialises GTK on the calling thread (the main thread); fails when there is no display.
  std::expected<App, std::string> build();

 private:
  ShellHandle handle() const;
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace tamberlow::window_shell
