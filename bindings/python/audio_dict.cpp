// The dicts live audio chunks reach Python handlers as.

#include <cstdint>

#include "layer/edge.hpp"
#include "python_handler.hpp"

namespace quorvel::python {
namespace {

// Interned once, kept for the life of the process, touched only with the GIL.
struct AudioKeys {
  PyObject* sample_rate;
  PyObject* position;
  PyObject* frames;
  PyObject* missed;
  PyObject* others;
  PyObject* self;
  PyObject* last;
};
AudioKeys audio_keys{};

PyObject* interned(const char* ascii) { return checked(PyUnicode_InternFromString(ascii)).release(); }

Ref samples_to_bytes(std::span<const std::int16_t> samples) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(samples.data()),
                                              static_cast<Py_ssize_t>(samples.size_bytes())));
}

}  // namespace

void prepare_audio_dicts() {
  audio_keys = AudioKeys{interned("sample_rate"), interned("position"), interned("frames"), interned("missed"),
                         interned("others"),      interned("self"),     interned("last")};
}

Ref audio_to_dict(const AudioChunk& chunk) {
  Ref dict = Ref::steal(PyDict_New());
  // In order; after the first failure nothing more is made.
  auto put = [&](PyObject* key, auto make_value) {
    if (!dict) return;
    const Ref value = make_value();
    if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) dict = Ref();
  };
  put(audio_keys.sample_rate, [&] { return Ref::steal(PyLong_FromUnsignedLong(chunk.sample_rate)); });
  put(audio_keys.position, [&] { return Ref::steal(PyLong_FromUnsignedLongLong(chunk.position)); });
  put(audio_keys.frames, [&] { return Ref::steal(PyLong_FromSize_t(chunk.others.size())); });
  put(audio_keys.missed, [&] { return Ref::steal(PyLong_FromUnsignedLongLong(chunk.missed)); });
  put(audio_keys.others, [&] { return samples_to_bytes(chunk.others); });
  put(audio_keys.self, [&] { return samples_to_bytes(chunk.self); });
  put(audio_keys.last, [&] { return Ref::borrow(chunk.last ? Py_True : Py_False); });
  return dict;
}

}  // namespace quorvel::python
