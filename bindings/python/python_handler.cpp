#include "python_handler.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "layer/edge.hpp"

namespace quorvel::python {
namespace {

Ref new_text(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A path's bytes as text when they are valid UTF-8 as a whole, else "".
Ref new_path_text(std::string_view bytes) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  PyErr_Clear();
  return new_text({});
}

Ref new_text_list(const std::vector<Text>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Ref item = new_text(texts[i]);
    if (!item) return item;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Keys, kind names and enumeration names are immutable str objects whose
// identity no program can rely on, so every dict shares one interned object
// for each: made once when the module is set up, kept for the life of the
// process, only touched with the GIL.
PyObject* interned(std::string_view ascii) {
  return checked(PyUnicode_InternFromString(std::string(ascii).c_str())).release();
}

struct Keys {
  PyObject* kind;
  PyObject* permission;
  PyObject* status;
  PyObject* app;
  PyObject* pid;
  PyObject* title;
  PyObject* mixed_path;
  PyObject* others_path;
  PyObject* self_path;
  PyObject* capture_kind;
  PyObject* capturing;
  PyObject* message;
  PyObject* speakers;
};
Keys keys{};

// The names of one enumeration, by number; its numbers run from 0 up.
template <class Enum>
class Names {
 public:
  void prepare() {
    for (std::size_t i = 0; i < names_.size() && !name(static_cast<Enum>(i)).empty(); ++i) {
      names_[i] = interned(name(static_cast<Enum>(i)));
    }
  }
  // A new reference. A number without a name (never made by the core) gets "".
  Ref of(Enum value) const {
    const auto index = static_cast<std::size_t>(value);
    if (index < names_.size() && names_[index] != nullptr) return Ref::borrow(names_[index]);
    return new_text(name(value));
  }

 private:
  std::array<PyObject*, 16> names_{};
};

Names<EventKind> kind_names;
Names<PermissionKind> permission_names;
Names<PermissionState> status_names;
Names<CaptureKind> capture_kind_names;

// Whether a dict was changed while a handler had it: anything that
// changes a dict, through the language or the C API, is seen.
#if PY_VERSION_HEX >= 0x030C0000
// From CPython 3.12, through a dict watcher (public API): the dict is
// watched while its handler runs, and the watcher marks it changed.
class ChangeWatch {
 public:
  // Once, when the module is set up. Without a watcher (the interpreter
  // has only a few, for every extension together) no dict is reused.
  static void prepare() noexcept {
    watcher_ = PyDict_AddWatcher(on_change);
    if (watcher_ < 0) PyErr_Clear();
  }

  // Needs the GIL. A dict that cannot be watched (no watcher, or every slot
  // taken by deliveries in progress) counts as changed.
  explicit ChangeWatch(PyObject* dict) noexcept : dict_(dict) {
    if (watcher_ < 0) return;
    for (Slot& slot : watched_) {
      if (slot.dict != nullptr) continue;
      if (PyDict_Watch(watcher_, dict) < 0) {
        PyErr_Clear();
        return;
      }
      slot = {dict, false};
      slot_ = &slot;
      return;
    }
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  // A thread the interpreter ends inside the handler unwinds through here
  // without the GIL: its slot is left to the dying interpreter.
  ~ChangeWatch() {
    if (slot_ != nullptr && this_thread_holds_gil()) end();
  }

  // Stops watching; whether the dict changed meanwhile. Needs the GIL.
  bool changed() {
    if (slot_ == nullptr) return true;
    return end();
  }

 private:
  struct Slot {
    PyObject* dict;
    bool changed;
  };

  bool end() noexcept {
    const bool changed = slot_->changed;
    if (PyDict_Unwatch(watcher_, dict_) < 0) PyErr_Clear();
    *std::exchange(slot_, nullptr) = {nullptr, false};
    return changed;
  }

  // Called with the GIL before any change of a watched dict (and as it is
  // deallocated, which a watched dict never is: its delivery holds it).
  static int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* /*key*/, PyObject* /*value*/) noexcept {
    if (event == PyDict_EVENT_DEALLOCATED) return 0;
    for (Slot& slot : watched_) {
      if (slot.dict == dict) slot.changed = true;
    }
    return 0;
  }

  // The dicts whose handlers are running, on any thread (they hand the GIL
  // to each other): one per delivery in progress, nested ones included.
  static inline int watcher_ = -1;
  static inline std::array<Slot, 64> watched_{};

  PyObject* dict_;
  Slot* slot_ = nullptr;
};
#else
// CPython 3.11 has no public means: the dict's version tag, which moves
// with every change, is read before and after (the field is deprecated only
// from 3.12 on, where the watcher above replaces it).
class ChangeWatch {
 public:
  static void prepare() {}
  explicit ChangeWatch(PyObject* dict) noexcept : dict_(dict), version_(version_of(dict)) {}
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  bool changed() const noexcept { return version_of(dict_) != version_; }

 private:
  static std::uint64_t version_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  }
  PyObject* dict_;
  std::uint64_t version_;
};
#endif

// A dict whose handler has returned, that nothing else references and that
// nobody changed holds exactly its kind's keys, in order, and no program can
// tell it from a new one. It is kept, one per kind, and refilled for the
// next event of that kind instead of building a new one. Only touched with
// the GIL.
class SpareDicts {
 public:
  Ref take(EventKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < spares_.size() ? Ref::steal(std::exchange(spares_[index], nullptr)) : Ref();
  }
  void offer(EventKind kind, Ref dict, bool changed) {
    const auto index = static_cast<std::size_t>(kind);
    if (index >= spares_.size() || spares_[index] != nullptr) return;
    if (Py_REFCNT(dict.get()) == 1 && !changed) spares_[index] = dict.release();
  }

 private:
  std::array<PyObject*, std::variant_size_v<Event::Payload>> spares_{};
};

SpareDicts spare_dicts;

// Fills a dict in call order; after the first failure it only passes the
// failure on.
class DictBuilder {
 public:
  explicit DictBuilder(EventKind kind) : dict_(spare_dicts.take(kind)) {
    if (dict_) return;  // "kind" is in place already
    dict_ = Ref::steal(PyDict_New());
    put(keys.kind, [&] { return kind_names.of(kind); });
  }

  DictBuilder& text(PyObject* key, std::string_view value) {
    return put(key, [&] { return new_text(value); });
  }
  template <class Enum>
  DictBuilder& name_of(PyObject* key, const Names<Enum>& names, Enum value) {
    return put(key, [&] { return names.of(value); });
  }
  DictBuilder& path(PyObject* key, std::string_view bytes) {
    return put(key, [&] { return new_path_text(bytes); });
  }
  DictBuilder& pid(PyObject* key, std::uint32_t value) {
    // LP64: every 32-bit unsigned value fits a long, so it never shows negative.
    return put(key, [&] { return Ref::steal(PyLong_FromLong(static_cast<long>(value))); });
  }
  DictBuilder& flag(PyObject* key, bool value) {
    return put(key, [&] { return Ref::borrow(value ? Py_True : Py_False); });
  }
  DictBuilder& texts(PyObject* key, const std::vector<Text>& values) {
    return put(key, [&] { return new_text_list(values); });
  }

  Ref finish() && { return std::move(dict_); }

 private:
  template <class MakeValue>
  DictBuilder& put(PyObject* key, MakeValue make_value) {
    if (!dict_) return *this;
    Ref value = make_value();
    if (!value || PyDict_SetItem(dict_.get(), key, value.get()) < 0) dict_ = Ref();
    return *this;
  }

  Ref dict_;
};

// The text of an internal failure coming back out of a callable.
std::string message_of(PyObject* exception) {
  Ref text = Ref::steal(exception == nullptr ? nullptr : PyObject_Str(exception));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "internal failure";
  }
  return utf8;
}

// Drops whatever the callable raised, except our internal-failure exception:
// that one stands for a C++ failure in a nested call, which goes on. A
// dropped KeyboardInterrupt is most likely a Ctrl-C that arrived during the
// handler: the interrupt is raised again once this thread's outermost
// delivery has ended, so that every later handler still runs (re-armed at
// once, it would cut the next one short at its first bytecode) and the
// program still stops at its next bytecode boundary.
void drop_raised_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const Ref owned_type = Ref::steal(type);
  const Ref owned_value = Ref::steal(value);
  const Ref owned_traceback = Ref::steal(traceback);
  if (type == nullptr) return;
  if (PyErr_GivenExceptionMatches(type, internal_error_type())) throw InternalError(message_of(value));
  if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) interrupt_after_delivery();
}

}  // namespace

void prepare_event_dicts() {
  keys = Keys{
      interned("kind"),       interned("permission"),  interned("status"),    interned("app"),
      interned("pid"),        interned("title"),       interned("mixed_path"), interned("others_path"),
      interned("self_path"),  interned("capture_kind"), interned("capturing"), interned("message"),
      interned("speakers"),
  };
  ChangeWatch::prepare();
  kind_names.prepare();
  permission_names.prepare();
  status_names.prepare();
  capture_kind_names.prepare();
}

Ref event_to_dict(const Event& event) {
  DictBuilder dict(event.kind());
  std::visit(Overloaded{
                 [&](const events::PermissionStatus& e) {
                   dict.name_of(keys.permission, permission_names, e.permission)
                       .name_of(keys.status, status_names, e.status);
                 },
                 [](const events::PermissionsGranted&) {},
                 [&](const events::MeetingDetected& e) { dict.text(keys.app, e.app).pid(keys.pid, e.pid); },
                 [&](const events::MeetingUpdated& e) { dict.text(keys.app, e.app).text(keys.title, e.title); },
                 [&](const events::MeetingEnded& e) { dict.text(keys.app, e.app); },
                 [&](const events::RecordingStarted& e) { dict.text(keys.app, e.app); },
                 [&](const events::RecordingEnded& e) { dict.text(keys.app, e.app); },
                 [&](const events::RecordingReady& e) {
                   dict.text(keys.app, e.app)
                       .path(keys.mixed_path, e.mixed_path)
                       .path(keys.others_path, e.others_path)
                       .path(keys.self_path, e.self_path);
                 },
                 [&](const events::CaptureStatus& e) {
                   dict.name_of(keys.capture_kind, capture_kind_names, e.capture_kind)
                       .flag(keys.capturing, e.capturing);
                 },
                 [&](const events::Error& e) { dict.text(keys.message, e.message); },
                 [&](const events::SpeakerChanged& e) {
                   dict.text(keys.app, e.app).texts(keys.speakers, e.speakers);
                 },
             },
             event.payload());
  return std::move(dict).finish();
}

template <class Build, class Done>
void PythonHandler::call(Build build, Done done) const {
  const DeliveryGil gil;
  if (!gil.may_call()) return;
  // Held for the call: the garbage collector may give up this handler's own
  // reference meanwhile, when the callable lets another thread run.
  const Ref callable = Ref::borrow(callable_.get());
  if (!callable) return;
  Ref dict = build();
  if (!dict) {
    // Reported like an uncaught exception; this handler then skips the event.
    // Only an interpreter out of memory ends the delivery.
    const bool out_of_memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    PyErr_PrintEx(0);
    if (out_of_memory) throw std::bad_alloc();
    return;
  }
  // Whether the handler changed the dict, so that it cannot be reused.
  ChangeWatch watch(dict.get());
  // One positional argument, no keywords: the vectorcall form of
  // callable(dict), without building an argument tuple.
  PyObject* arguments[] = {nullptr, dict.get()};
  const Ref result = Ref::steal(
      PyObject_Vectorcall(callable.get(), arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) drop_raised_exception();
  done(std::move(dict), watch.changed());
}

void PythonHandler::operator()(const Event& event) const {
  call([&] { return event_to_dict(event); },
       [&](Ref dict, bool changed) { spare_dicts.offer(event.kind(), std::move(dict), changed); });
}

void PythonHandler::operator()(const AudioChunk& chunk) const {
  call([&] { return audio_to_dict(chunk); }, [](Ref, bool) {});
}

}  // namespace quorvel::python
