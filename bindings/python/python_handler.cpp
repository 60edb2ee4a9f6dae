#include "python_handler.hpp"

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

// Keys, kind names and enumeration names are ASCII: no decoding needed.
Ref new_ascii(std::string_view ascii) {
  Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127));
  if (text) std::memcpy(PyUnicode_1BYTE_DATA(text.get()), ascii.data(), ascii.size());
  return text;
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

// A dict key: its text, and its hash once known. Every dict gets fresh key
// objects, but a text's hash is fixed for the life of the process, so it is
// computed for the first key made and written into every later one instead of
// hashing again. Only used with the GIL held.
class Key {
 public:
  constexpr explicit Key(std::string_view text) noexcept : text_(text) {}

  Ref make() {
    Ref key = new_ascii(text_);
    if (!key) return key;
    if (hash_ == -1) {
      hash_ = PyObject_Hash(key.get());  // a str's hash cannot fail
    } else {
      reinterpret_cast<PyASCIIObject*>(key.get())->hash = hash_;
    }
    return key;
  }

 private:
  std::string_view text_;
  Py_hash_t hash_ = -1;
};

constinit Key kKind{"kind"};
constinit Key kPermission{"permission"};
constinit Key kStatus{"status"};
constinit Key kApp{"app"};
constinit Key kPid{"pid"};
constinit Key kTitle{"title"};
constinit Key kMixedPath{"mixed_path"};
constinit Key kOthersPath{"others_path"};
constinit Key kSelfPath{"self_path"};
constinit Key kCaptureKind{"capture_kind"};
constinit Key kCapturing{"capturing"};
constinit Key kMessage{"message"};
constinit Key kSpeakers{"speakers"};

// Fills a dict in call order; after the first failure it only passes the
// failure on.
class DictBuilder {
 public:
  explicit DictBuilder(EventKind kind) : dict_(Ref::steal(PyDict_New())) {
    put(kKind, [&] { return new_ascii(name(kind)); });
  }

  DictBuilder& text(Key& key, std::string_view value) {
    return put(key, [&] { return new_text(value); });
  }
  DictBuilder& name_of(Key& key, std::string_view ascii) {
    return put(key, [&] { return new_ascii(ascii); });
  }
  DictBuilder& path(Key& key, std::string_view bytes) {
    return put(key, [&] { return new_path_text(bytes); });
  }
  DictBuilder& pid(Key& key, std::uint32_t value) {
    // LP64: every 32-bit unsigned value fits a long, so it never shows negative.
    return put(key, [&] { return Ref::steal(PyLong_FromLong(static_cast<long>(value))); });
  }
  DictBuilder& flag(Key& key, bool value) {
    return put(key, [&] { return Ref::borrow(value ? Py_True : Py_False); });
  }
  DictBuilder& texts(Key& key, const std::vector<Text>& values) {
    return put(key, [&] { return new_text_list(values); });
  }

  Ref finish() && { return std::move(dict_); }

 private:
  template <class MakeValue>
  DictBuilder& put(Key& key, MakeValue make_value) {
    if (!dict_) return *this;
    Ref key_text = key.make();
    Ref value = key_text ? make_value() : Ref();
    if (!value || PyDict_SetItem(dict_.get(), key_text.get(), value.get()) < 0) dict_ = Ref();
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
// that one stands for a C++ failure in a nested call, which goes on.
void drop_raised_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const Ref owned_type = Ref::steal(type);
  const Ref owned_value = Ref::steal(value);
  const Ref owned_traceback = Ref::steal(traceback);
  if (type != nullptr && PyErr_GivenExceptionMatches(type, internal_error_type())) {
    throw InternalError(message_of(value));
  }
}

}  // namespace

Ref event_to_dict(const Event& event) {
  DictBuilder dict(event.kind());
  std::visit(Overloaded{
                 [&](const events::PermissionStatus& e) {
                   dict.name_of(kPermission, name(e.permission)).name_of(kStatus, name(e.status));
                 },
                 [](const events::PermissionsGranted&) {},
                 [&](const events::MeetingDetected& e) { dict.text(kApp, e.app).pid(kPid, e.pid); },
                 [&](const events::MeetingUpdated& e) { dict.text(kApp, e.app).text(kTitle, e.title); },
                 [&](const events::MeetingEnded& e) { dict.text(kApp, e.app); },
                 [&](const events::RecordingStarted& e) { dict.text(kApp, e.app); },
                 [&](const events::RecordingEnded& e) { dict.text(kApp, e.app); },
                 [&](const events::RecordingReady& e) {
                   dict.text(kApp, e.app)
                       .path(kMixedPath, e.mixed_path)
                       .path(kOthersPath, e.others_path)
                       .path(kSelfPath, e.self_path);
                 },
                 [&](const events::CaptureStatus& e) {
                   dict.name_of(kCaptureKind, name(e.capture_kind)).flag(kCapturing, e.capturing);
                 },
                 [&](const events::Error& e) { dict.text(kMessage, e.message); },
                 [&](const events::SpeakerChanged& e) { dict.text(kApp, e.app).texts(kSpeakers, e.speakers); },
             },
             event.payload());
  return std::move(dict).finish();
}

void PythonHandler::operator()(const Event& event) const {
  const DeliveryGil gil;
  Ref dict = event_to_dict(event);
  if (!dict) {
    // Reported like an uncaught exception; this handler then skips the event.
    // Only an interpreter out of memory ends the delivery.
    const bool out_of_memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    PyErr_PrintEx(0);
    if (out_of_memory) throw std::bad_alloc();
    return;
  }
  // One positional argument, no keywords: the vectorcall form of
  // callable(dict), without building an argument tuple.
  PyObject* arguments[] = {nullptr, dict.get()};
  const Ref result = Ref::steal(
      PyObject_Vectorcall(callable_.get(), arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) drop_raised_exception();
}

}  // namespace quorvel::python
