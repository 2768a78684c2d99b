// The JavaScript engine behind ScriptPool. This is the only file that sees the engine's headers.
//
// Each pool thread owns one context. A run gets a new global in a new compartment of the
// thread's one run zone (standard classes resolved lazily), so nothing of an earlier run is
// visible; that zone is collected every few hundred runs. The recursion and loop limits are
// counted by a Debugger kept in a global of its own, which steps only frames whose code can loop
// (a step hook is a call into JavaScript at every step); the stack limit is the native stack
// quota; the time budget is a watchdog thread that requests an interrupt at the deadline. Those
// three end the run by termination, which no try/catch of the script can swallow. The stack limit
// is the engine's own over-recursion error, which a script may catch like any error of a built-in,
// and the engine tells no hook about it; so the band of the native stack just past the quota is
// painted before each run and read after it: a run that wrote there went past its stack and
// fails with the stack limit, whatever it caught. Its output is dropped, as for any failed run;
// until its end it is still bounded by the other limits.

#include <jsapi.h>
#include <pthread.h>

#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Debug.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/ValueArray.h>
#include <js/friend/ErrorMessages.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tamberlow/scripting/pool.hpp"

namespace tamberlow::scripting {

namespace {

using Clock = std::chrono::steady_clock;

// Frames of the pool's own code between a thread's loop and the engine's entry (task, test run,
// chain, runner), kept out of the script's share of the native stack: measured 8.3 KiB with
// AddressSanitizer, which pads every frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kOwnFramesAllowance = 12 * 1024;
#else
constexpr std::size_t kOwnFramesAllowance = 4 * 1024;
#endif
// The band past the stack quota that is watched for a run's writes. Reporting an over-recursion
// calls on from just past the limit, so its first frames land in the band even when the failing
// function's own frame is large.
constexpr std::size_t kOverflowBand = 32 * 1024;
constexpr std::uint64_t kBandPattern = 0x5a17'c0de'5a17'c0deULL;

// Raw writes and reads of stack memory below every live frame: the sanitizer's view of those
// addresses (left-over poison of frames gone) says nothing about them.
__attribute__((no_sanitize_address, noinline)) void paint_band(std::uintptr_t low) {
  auto* word = reinterpret_cast<volatile std::uint64_t*>(low);
  for (std::size_t i = 0; i < kOverflowBand / sizeof(std::uint64_t); ++i) word[i] = kBandPattern;
}

__attribute__((no_sanitize_address, noinline)) bool band_written(std::uintptr_t low) {
  const auto* word = reinterpret_cast<const volatile std::uint64_t*>(low);
  for (std::size_t i = 0; i < kOverflowBand / sizeof(std::uint64_t); ++i) {
    if (word[i] != kBandPattern) return true;
  }
  return false;
}

// Runs between collections of a thread's run zone. A zone that is never collected cannot make
// new globals after about a thousand runs; one collection per run would triple the cost.
constexpr std::uint64_t kRunsPerCollection = 250;

constexpr std::string_view kRecursionText =
    "RuntimeLimitError: reached the maximum number of recursive calls on this execution";
constexpr std::string_view kLoopText =
    "RuntimeLimitError: reached the maximum number of iteration loops on this execution";
constexpr std::string_view kStackText =
    "RuntimeLimitError: reached the maximum stack size on this execution";
constexpr std::string_view kTimeText =
    "RuntimeLimitError: reached the maximum execution time on this execution";

// Evaluated once in the debugger's global. `fired` tells the runner which limit ended a run:
// 1 recursion, 2 loop iterations. Returning null from a hook terminates the debuggee.
// The top-level code is frame 1; a backward jump of a frame's offset is one loop iteration.
// Only frames whose code may loop get the step hook (`codeMayLoop`, in the engine): the run's
// top level by the caller's code, a function of the run's source by its own bytes there, any
// other source (an eval's, a Function's) by its whole text. The source's offsets count the
// bytes the engine was given, not the characters of `text`.
constexpr std::string_view kDebuggerSource = R"(
var dbg = new Debugger();
var depth = 0, loops = 0, fired = 0, topMayLoop = true, runSource = null;
var scanned = new WeakMap();
function pop() { depth--; }
function mayLoop(frame) {
  var script = frame.script;
  if (frame.type === "global") { runSource = script.source; return topMayLoop; }
  var source = script.source;
  var key = source === runSource ? script : source;
  var known = scanned.get(key);
  if (known === undefined) {
    known = key === script ? codeMayLoop(script.sourceStart, script.sourceLength)
                           : codeMayLoop(source.text);
    scanned.set(key, known);
  }
  return known;
}
dbg.onEnterFrame = function (frame) {
  if (++depth > 64) { fired = 1; return null; }
  frame.onPop = pop;
  if (!mayLoop(frame)) return;
  var last = -1;
  frame.onStep = function () {
    var at = this.offset;
    if (at < last && ++loops > 100000) { fired = 2; return null; }
    last = at;
  };
};
function attach(global, mayLoop) {
  depth = 0; loops = 0; fired = 0; topMayLoop = mayLoop; runSource = null;
  dbg.addDebuggee(global);
}
function detach() { dbg.removeAllDebuggees(); runSource = null; return fired; }
)";

// Whether `code` may hold a loop: a loop keyword (`for`, `while`, `do`) as a word, or `...`
// (spread and rest elements iterate). Keywords cannot be spelt with escapes, and every loop of
// the language needs one of these. Text in strings and comments counts too, which only costs
// speed, as does a name character outside ASCII taken for a separator.
bool has_loop_marker(std::string_view code) {
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  if (code.find("...") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!name_char(code[i])) continue;
    std::size_t end = i;
    while (end < code.size() && name_char(code[end])) ++end;
    const std::string_view word = code.substr(i, end - i);
    if (word == "for" || word == "while" || word == "do") return true;
    i = end;
  }
  return false;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The engine library is set up once per process and shut down after every context is gone.
class EngineLibrary {
 public:
  static void ensure() { static EngineLibrary library; }
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

 private:
  EngineLibrary() {
    if (!JS_Init()) throw std::runtime_error("the JavaScript engine cannot be initialised");
  }
  ~EngineLibrary() { JS_ShutDown(); }
};

// Drops every promise job: no job queue runs in a run, and keeping the jobs would keep every
// run's global alive with them. The Debugger needs some queue to be set.
class DroppingJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject, JS::HandleObject,
                         JS::HandleObject) override {
    return true;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return true; }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }
};

std::uintptr_t native_stack_base() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<std::uintptr_t>(addr) + size;
}

std::string to_utf8(JSContext* cx, JS::HandleString str) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (linear == nullptr) return {};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  JS_EncodeStringToUTF8BufferPartial(cx, str, mozilla::Span(out.data(), out.size()));
  return out;
}

// The display text of the pending exception and one "    at " line per frame of its stack.
// Empty when nothing is pending (the run was terminated). The engine's over-recursion error is
// the stack limit: it is raised past the native stack quota.
std::string take_error_text(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return {};
  JS::ExceptionStack exception(cx);
  if (!JS::StealPendingExceptionStack(cx, &exception)) return {};
  std::string text;
  {
    JS::ErrorReportBuilder report(cx);
    if (report.init(cx, exception, JS::ErrorReportBuilder::WithSideEffects) &&
        report.toStringResult()) {
      if (report.report() != nullptr && report.report()->errorNumber == JSMSG_OVER_RECURSED) {
        JS_ClearPendingException(cx);
        return std::string(kStackText);
      }
      text = report.toStringResult().c_str();
    }
  }
  if (text.empty()) {
    JS_ClearPendingException(cx);
    return {};
  }
  if (exception.stack()) {
    JS::RootedString frames(cx);
    if (JS::BuildStackString(cx, nullptr, exception.stack(), &frames, 0,
                             js::StackFormat::SpiderMonkey)) {
      const std::string lines = to_utf8(cx, frames);
      std::size_t start = 0;
      while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        if (end > start) text += "\n    at " + lines.substr(start, end - start);
        start = end + 1;
      }
    }
  }
  JS_ClearPendingException(cx);
  return text;
}

class Watchdog;

}  // namespace

struct ScriptEngine::Impl {
  JSContext* cx = nullptr;
  DroppingJobQueue jobs;
  std::optional<JS::PersistentRootedObject> run_zone_anchor;
  std::optional<JS::PersistentRootedObject> debugger_global;
  Watchdog* watchdog = nullptr;
  std::size_t slot = 0;
  std::chrono::milliseconds budget{};
  // The watchdog stores the id of the run whose deadline passed; the interrupt callback ends
  // the run only while that run is the current one.
  std::atomic<std::uint64_t> run_id{0};
  std::atomic<std::uint64_t> expired_run{~std::uint64_t{0}};
  bool timed_out = false;
  std::uint64_t runs = 0;
  // The low end of the band past the stack quota; 0 when the thread's stack is not known.
  std::uintptr_t band_low = 0;
  // The running source and, within it, the caller's code; the rest is known to hold no loop.
  std::string_view source;
  std::string_view code;

  ~Impl();
  void expire(std::uint64_t run) {
    expired_run.store(run);
    JS_RequestInterruptCallback(cx);
  }
  std::expected<std::string, std::string> run(std::string_view source, std::string_view code);
  bool attach(JS::HandleObject global, bool top_may_loop);
  bool may_loop(double start, double length) const;
  int detach();
  void collect_if_due();
};

namespace {

// Requests an interrupt of every run that passes its deadline.
class Watchdog {
 public:
  explicit Watchdog(std::size_t slots) : slots_(slots), thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::size_t slot, ScriptEngine::Impl* engine, Clock::time_point deadline,
           std::uint64_t run) {
    std::lock_guard lock(mutex_);
    slots_[slot] = Slot{engine, deadline, run, true};
    // Deadlines of a steady pool only move later; the sleeping watchdog needs no wake then.
    if (deadline < next_wake_) wake_.notify_one();
  }
  void disarm(std::size_t slot) {
    std::lock_guard lock(mutex_);
    slots_[slot].armed = false;
  }

 private:
  struct Slot {
    ScriptEngine::Impl* engine = nullptr;
    Clock::time_point deadline{};
    std::uint64_t run = 0;
    bool armed = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (Slot& s : slots_) {
        if (!s.armed) continue;
        if (s.deadline <= now) {
          s.engine->expire(s.run);
          s.armed = false;
        } else {
          next = std::min(next, s.deadline);
        }
      }
      next_wake_ = next;
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Slot> slots_;
  Clock::time_point next_wake_ = Clock::time_point::max();
  bool stop_ = false;
  std::thread thread_;
};

// codeMayLoop(start, length) for a function of the running source, by its byte range;
// codeMayLoop(text) for the whole text of any other source. True when in doubt.
bool code_may_loop(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* engine = static_cast<const ScriptEngine::Impl*>(JS_GetContextPrivate(cx));
  bool result = true;
  if (args.length() == 2 && args[0].isNumber() && args[1].isNumber()) {
    result = engine->may_loop(args[0].toNumber(), args[1].toNumber());
  } else if (args.length() == 1 && args[0].isString()) {
    JS::RootedString text(cx, args[0].toString());
    const std::string bytes = to_utf8(cx, text);
    result = bytes.empty() || bytes == "[no source]" || has_loop_marker(bytes);
  }
  args.rval().setBoolean(result);
  return true;
}

bool on_interrupt(JSContext* cx) {
  auto* engine = static_cast<ScriptEngine::Impl*>(JS_GetContextPrivate(cx));
  if (engine->expired_run.load() != engine->run_id.load()) return true;
  engine->timed_out = true;
  return false;
}

JSObject* new_global(JSContext* cx, JS::RealmOptions& options) {
  return JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

// Makes a context on the calling thread. `parent` is null for a pool's first context, which
// also sets the process-wide compiler options before any other context exists.
std::unique_ptr<ScriptEngine::Impl> make_engine(JSRuntime* parent, std::uintptr_t stack_base,
                                                std::size_t stack_in_use, Watchdog& watchdog,
                                                std::size_t slot,
                                                std::chrono::milliseconds budget) {
  auto engine = std::make_unique<ScriptEngine::Impl>();
  engine->watchdog = &watchdog;
  engine->slot = slot;
  engine->budget = budget;
  JSContext* cx = JS_NewContext(static_cast<std::uint32_t>(kHeapLimitBytes), parent);
  if (cx == nullptr) throw std::runtime_error("cannot create a JavaScript context");
  engine->cx = cx;
  JS_SetContextPrivate(cx, engine.get());
  // The quota counts from the thread's stack base, not from where a run starts.
  const std::size_t quota = stack_in_use + kOwnFramesAllowance + kStackSizeLimit;
  JS_SetNativeStackQuota(cx, quota);
  if (stack_base > quota + kOverflowBand) engine->band_low = stack_base - quota - kOverflowBand;
  if (parent == nullptr) {
    // A fresh global per run never warms a JIT, and with the Debugger attached the JITs'
    // debug-mode switching serialises the threads.
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_ION_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
  }
  if (!JS::InitSelfHostedCode(cx)) throw std::runtime_error("cannot start a JavaScript context");
  JS::SetJobQueue(cx, &engine->jobs);
  JS_AddInterruptCallback(cx, on_interrupt);

  JS::RealmOptions zone_options;
  JS::RootedObject anchor(cx, new_global(cx, zone_options));
  JS::RealmOptions debugger_options;
  JS::RootedObject debugger(cx, new_global(cx, debugger_options));
  if (!anchor || !debugger) throw std::runtime_error("cannot create a JavaScript global");
  engine->run_zone_anchor.emplace(cx, anchor);
  engine->debugger_global.emplace(cx, debugger);
  {
    JSAutoRealm realm(cx, debugger);
    JS::CompileOptions options(cx);
    options.setFileAndLine("limits", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::RootedValue ignored(cx);
    if (!JS_DefineDebuggerObject(cx, debugger) ||
        !JS_DefineFunction(cx, debugger, "codeMayLoop", code_may_loop, 2, 0) ||
        !text.init(cx, kDebuggerSource.data(), kDebuggerSource.size(),
                   JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, options, text, &ignored)) {
      JS_ClearPendingException(cx);
      throw std::runtime_error("cannot set up the script limits");
    }
  }
  return engine;
}

}  // namespace

ScriptEngine::Impl::~Impl() {
  if (cx == nullptr) return;
  // Roots go before their context; the context goes on the thread that made it.
  run_zone_anchor.reset();
  debugger_global.reset();
  JS_DestroyContext(cx);
}

bool ScriptEngine::Impl::attach(JS::HandleObject global, bool top_may_loop) {
  JSAutoRealm realm(cx, *debugger_global);
  JS::RootedObject wrapped(cx, global);
  JS::RootedValueArray<2> args(cx);
  JS::RootedValue ignored(cx);
  if (!JS_WrapObject(cx, &wrapped)) return false;
  args[0].setObject(*wrapped);
  args[1].setBoolean(top_may_loop);
  return JS_CallFunctionName(cx, *debugger_global, "attach", args, &ignored);
}

int ScriptEngine::Impl::detach() {
  JSAutoRealm realm(cx, *debugger_global);
  JS::RootedValue fired(cx);
  if (!JS_CallFunctionName(cx, *debugger_global, "detach", JS::HandleValueArray::empty(), &fired)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return fired.isInt32() ? fired.toInt32() : 0;
}

void ScriptEngine::Impl::collect_if_due() {
  if (++runs % kRunsPerCollection != 0) return;
  // The debugger's zone too: its wrappers of old globals would otherwise keep them alive.
  JS::PrepareZoneForGC(cx, JS::GetObjectZone(*run_zone_anchor));
  JS::PrepareZoneForGC(cx, JS::GetObjectZone(*debugger_global));
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
}

bool ScriptEngine::Impl::may_loop(double start, double length) const {
  if (!(start >= 0 && length > 0 && start + length <= static_cast<double>(source.size()))) {
    return true;
  }
  const auto from = static_cast<std::size_t>(start);
  const auto to = from + static_cast<std::size_t>(length);
  const auto code_from = static_cast<std::size_t>(code.data() - source.data());
  if (to <= code_from || from >= code_from + code.size()) return false;
  return has_loop_marker(source.substr(from, to - from));
}

std::expected<std::string, std::string> ScriptEngine::Impl::run(std::string_view run_source,
                                                                std::string_view run_code) {
  source = run_source;
  code = run_code;
  const bool top_may_loop = has_loop_marker(code);
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(*run_zone_anchor);
  JS::RootedObject global(cx, new_global(cx, options));
  if (!global || !attach(global, top_may_loop)) {
    std::string text = take_error_text(cx);
    return std::unexpected(text.empty() ? std::string("out of memory") : text);
  }

  timed_out = false;
  if (band_low != 0) paint_band(band_low);
  const std::uint64_t id = run_id.fetch_add(1) + 1;
  watchdog->arm(slot, this, Clock::now() + budget, id);
  std::expected<std::string, std::string> result;
  {
    // The completion value's string conversion and the error report can run the script's own
    // code (a toString), so both happen under the limits.
    JSAutoRealm realm(cx, global);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::RootedValue value(cx);
    JS::RootedString string(cx);
    if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
        JS::Evaluate(cx, compile, text, &value) && (string = JS::ToString(cx, value))) {
      result = to_utf8(cx, string);
    } else {
      result = std::unexpected(take_error_text(cx));
    }
  }
  watchdog->disarm(slot);
  // A late interrupt now finds another run id and lets the bookkeeping below run.
  run_id.fetch_add(1);

  const int fired = detach();
  if (band_low != 0 && band_written(band_low)) {
    // Past the stack quota, caught or not; that came before any limit that ended the run.
    result = std::unexpected(std::string(kStackText));
  } else if (!result) {
    if (timed_out) {
      result = std::unexpected(std::string(kTimeText));
    } else if (fired == 1) {
      result = std::unexpected(std::string(kRecursionText));
    } else if (fired == 2) {
      result = std::unexpected(std::string(kLoopText));
    } else if (result.error().empty()) {
      result = std::unexpected(std::string("the script was terminated"));
    }
  }
  timed_out = false;
  source = {};
  code = {};
  collect_if_due();
  return result;
}

ScriptEngine::ScriptEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptEngine::~ScriptEngine() = default;

std::expected<std::string, std::string> ScriptEngine::evaluate(std::string_view source) {
  return impl_->run(source, source);
}

std::expected<std::string, std::string> ScriptEngine::evaluate(std::string_view source,
                                                               std::string_view code) {
  const bool inside =
      code.data() >= source.data() && code.data() + code.size() <= source.data() + source.size();
  return impl_->run(source, inside ? code : source);
}

std::size_t ScriptEngine::gc_heap_bytes() const {
  return JS_GetGCParameter(impl_->cx, JSGC_BYTES);
}

struct ScriptPool::Impl {
  explicit Impl(std::size_t thread_count)
      : wakes(thread_count), watchdog(thread_count), others_done(thread_count - 1) {}

  // One wake-up per thread, released only by whoever takes the thread off `idle`.
  struct Wake {
    std::binary_semaphore ready{0};
  };

  std::mutex mutex;
  std::deque<Task> tasks;
  // Threads waiting for work, the latest last. A task wakes the latest: its engine's caches
  // and run zone are the warmest, and a quiet pool keeps to one thread.
  std::vector<std::size_t> idle;
  std::vector<Wake> wakes;
  bool stopping = false;
  std::atomic<std::size_t> running{0};
  Watchdog watchdog;
  // The first context's runtime is the parent of the others, so it goes last.
  std::latch others_done;
  std::vector<std::thread> threads;
  // Serialises the joins of an explicit stop and the destructor's.
  std::mutex join_mutex;

  void stop() {
    std::vector<std::size_t> waiting;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      waiting.swap(idle);
    }
    for (const std::size_t index : waiting) wakes[index].ready.release();
    std::lock_guard join_lock(join_mutex);
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // The next task for thread `index`, or nothing when the pool stops with no task left.
  std::optional<Task> next_task(std::size_t index) {
    std::unique_lock lock(mutex);
    while (!stopping && tasks.empty()) {
      idle.push_back(index);
      lock.unlock();
      wakes[index].ready.acquire();
      lock.lock();
    }
    if (tasks.empty()) return std::nullopt;
    Task task = std::move(tasks.front());
    tasks.pop_front();
    running.fetch_add(1, std::memory_order_relaxed);
    return task;
  }

  void thread_main(std::size_t index, JSRuntime* parent, std::chrono::milliseconds budget,
                   std::promise<JSRuntime*>& ready) {
    const std::uintptr_t base = native_stack_base();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::unique_ptr<ScriptEngine> engine;
    try {
      auto made = make_engine(parent, base, base > here ? base - here : 0, watchdog, index, budget);
      JSRuntime* runtime = JS_GetRuntime(made->cx);
      engine = std::make_unique<ScriptEngine>(std::move(made));
      ready.set_value(runtime);
    } catch (...) {
      engine.reset();
      ready.set_exception(std::current_exception());
      if (index != 0) others_done.count_down();
      return;
    }
    while (std::optional<Task> task = next_task(index)) {
      (*task)(*engine);
      task.reset();
      running.fetch_sub(1, std::memory_order_relaxed);
    }
    if (index == 0) others_done.wait();
    engine.reset();
    if (index != 0) others_done.count_down();
  }
};

ScriptPool::ScriptPool(Options options) {
  EngineLibrary::ensure();
  std::size_t count = options.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(count);
  std::vector<std::promise<JSRuntime*>> ready(count);
  try {
    // The first context is made alone; the others take its runtime as their parent.
    impl_->threads.emplace_back(
        [this, &ready, options] { impl_->thread_main(0, nullptr, options.time_budget, ready[0]); });
    JSRuntime* parent = ready[0].get_future().get();
    std::vector<std::future<JSRuntime*>> others;
    for (std::size_t i = 1; i < count; ++i) {
      others.push_back(ready[i].get_future());
      impl_->threads.emplace_back([this, i, parent, &ready, options] {
        impl_->thread_main(i, parent, options.time_budget, ready[i]);
      });
    }
    std::exception_ptr failure;
    for (auto& f : others) {
      try {
        f.get();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    impl_->stop();
    throw;
  }
}

ScriptPool::~ScriptPool() {
  impl_->stop();
}

void ScriptPool::stop() {
  impl_->stop();
}

std::size_t ScriptPool::threads() const {
  return impl_->threads.size();
}

std::size_t ScriptPool::running() const {
  return impl_->running.load(std::memory_order_relaxed);
}

void ScriptPool::submit(Task task) {
  std::optional<std::size_t> wake;
  {
    std::lock_guard lock(impl_->mutex);
    // No thread is left to run it.
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(task));
    if (!impl_->idle.empty()) {
      wake = impl_->idle.back();
      impl_->idle.pop_back();
    }
  }
  if (wake) impl_->wakes[*wake].ready.release();
}

}  // namespace tamberlow::scripting
