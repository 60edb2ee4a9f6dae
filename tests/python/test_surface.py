"""The shipped module's public surface, through a plain `import quorvel`."""

import ctypes
import gc
import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import types
import weakref

import pytest

import quorvel
from quorvel import Listener

import _quorvel_testing as testing

CLASS_DOC = "\n".join(
    [
        "Detect Teams / Zoom / Google Meet meetings and emit lifecycle events.",
        "",
        "Usage::",
        "",
        "    from quorvel import Listener",
        "",
        "    listener = Listener()",
        "",
        "    @listener.on",
        "    def _(event):",
        '        if event["kind"] == "MeetingDetected":',
        "            listener.record()",
        "",
        "    with listener:",
        "        import signal; signal.pause()",
    ]
)

METHODS = [
    (
        "on",
        "($self, callback)",
        "Register an event handler.  Multiple calls register multiple handlers;\n"
        "all are invoked in order.  Can be used as a decorator.\n"
        "\n"
        "The handler receives a single dict with at least a ``kind`` key.",
    ),
    ("auto_record", "($self)", "Automatically record every detected meeting."),
    (
        "record",
        "($self)",
        "Start recording the current meeting.\nCall from within a ``MeetingDetected`` handler to opt in.",
    ),
    (
        "request_permissions",
        "($self)",
        "Open System Settings to grant the permissions required for recording.\n"
        "\n"
        "On macOS, Screen Recording cannot be requested via an inline dialog.\n"
        "This opens System Settings \u2192 Privacy & Security \u2192 Screen Recording so\n"
        "the user can grant access.  After granting, restart the listener.",
    ),
    (
        "set_sample_rate",
        "($self, hz)",
        "Set the PCM sample rate in Hz (default: 16000).\nMust be called before :meth:`start`.",
    ),
    (
        "set_output_dir",
        "($self, path)",
        "Set the WAV output directory (default: cwd).\nMust be called before :meth:`start`.",
    ),
    ("start", "($self)", "Start monitoring.  Events arrive via registered handlers."),
    ("stop", "($self)", "Stop monitoring and cancel any active recording."),
    ("__enter__", "($self)", None),
    ("__exit__", "($self, _exc_type, _exc_val, _exc_tb)", None),
    (
        "on_audio",
        "($self, callback)",
        "Register a live audio handler (an extension).  Can be used as a decorator.\n"
        "\n"
        "While a recording that began with one registered runs, the handler\n"
        "receives its audio about every 200 ms, on a thread of the library's, as\n"
        "a dict: ``sample_rate``, ``position`` (frames from the start of the\n"
        "files), ``frames``, ``missed`` (frames dropped right before this chunk\n"
        "while the handler was busy), ``others`` and ``self`` (bytes of 16-bit\n"
        "mono samples, as in the files) and ``last`` (the recording's final chunk).",
    ),
    (
        "set_format",
        "($self, format)",
        "Set the file format of later recordings (an extension): ``'wav'``\n"
        "(the default), ``'flac'`` (lossless) or ``'opus'`` (Ogg Opus, mono,\n"
        "48 kbps).  Raises ValueError for any other name.\n"
        "\n"
        "Files are written as the audio comes and keep what was recorded if the\n"
        "process dies.  FLAC needs libFLAC.so.12 (Debian package libflac12), Opus\n"
        "libopusenc.so.0 (libopusenc0); where it is missing, each recording in\n"
        "that format ends with an ``Error`` naming the library.",
    ),
    (
        "set_echo_removal",
        "($self, enabled)",
        "Turn the removal of the far side's echo from the user's own voice on\n"
        "(the default) or off for later recordings (an extension).  On, the\n"
        "``self`` track, ``mixed`` and live ``self`` carry the voice without what\n"
        "the microphone heard of the far side; off, they hold what the\n"
        "microphone gave, sample for sample.  ``SpeakerChanged`` events (who is\n"
        "speaking: ``'others'``, ``'self'``, both or nobody) come either way.\n"
        "Raises TypeError unless ``enabled`` is a bool.",
    ),
]

PERMISSIONS_GRANTED = {"kind": "PermissionsGranted"}


def test_module_attributes():
    library = ctypes.CDLL(quorvel.__file__)
    library.quorvel_version.restype = ctypes.c_char_p
    assert quorvel.__version__ == library.quorvel_version().decode()
    assert quorvel.__all__ == ["Listener", "__version__"]
    assert quorvel.__doc__ == ""
    assert [name for name in vars(quorvel) if not name.startswith("__")] == ["Listener"]


def test_reimport_returns_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "quorvel")
    assert importlib.import_module("quorvel") is quorvel


# Runs `import quorvel` in a subinterpreter made with the given configuration
# and prints the ImportError as "ImportError: <message>". The module does not
# expose subinterpreters the same way in every version.
IMPORT_IN_SUBINTERPRETER = """
    import sys
    import quorvel
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        failure = interpreters.run_string(interpreters.create({config!r}), "import quorvel")
        print(failure.formatted if failure else "imported")
    else:
        import _xxsubinterpreters as interpreters
        made = interpreters.create() if sys.version_info < (3, 12) else interpreters.create(isolated={config!r} == "isolated")
        try:
            interpreters.run_string(made, "import quorvel")
            print("imported")
        except interpreters.RunFailedError as failure:
            print(str(failure).replace("<class 'ImportError'>", "ImportError"))
"""


def test_second_interpreter_is_refused(run_python):
    """A subinterpreter sharing the main one's settings (the only kind 3.11 makes) reaches the module,
    which refuses it."""
    child = run_python(IMPORT_IN_SUBINTERPRETER.format(config="legacy"))
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == (
        "ImportError: quorvel does not support subinterpreters: "
        "it is already loaded in another interpreter of this process\n"
    )


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters are new in CPython 3.12")
def test_isolated_interpreter_is_refused_by_cpython(run_python):
    """An isolated subinterpreter takes only modules that declare support for it: CPython itself
    refuses the module before its initialisation runs."""
    child = run_python(IMPORT_IN_SUBINTERPRETER.format(config="isolated"))
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == "ImportError: module quorvel does not support loading in subinterpreters\n"


def test_listener_type_properties():
    assert (Listener.__module__, Listener.__qualname__, Listener.__name__) == ("builtins", "Listener", "Listener")
    assert Listener.__bases__ == (object,)
    assert Listener.__text_signature__ == "()"
    assert str(inspect.signature(Listener)) == "()"
    assert Listener.__doc__ == CLASS_DOC
    assert Listener.__flags__ & (1 << 9), "a heap type"
    assert Listener.__flags__ & (1 << 14), "takes part in the cyclic GC"
    for flag, meaning in [(1 << 10, "subclassable"), (1 << 8, "immutable")]:
        assert not Listener.__flags__ & flag, meaning
    for inherited in ["__init__", "__repr__", "__eq__", "__hash__"]:
        assert getattr(Listener, inherited) is getattr(object, inherited)


def test_instances_have_no_dict_or_weakrefs():
    listener = Listener()
    with pytest.raises(TypeError):
        type("Sub", (Listener,), {})
    with pytest.raises(AttributeError):
        listener.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(listener)
    assert not hasattr(listener, "__dict__")


def test_method_table_order():
    methods = [name for name, value in vars(Listener).items() if isinstance(value, types.MethodDescriptorType)]
    assert methods == [name for name, _, _ in METHODS]


@pytest.mark.parametrize(("name", "signature", "doc"), METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(Listener, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda l: l.on(), "Listener.on() missing required argument 'callback'"),
        (lambda l: l.on(print, print), "Listener.on() takes 1 argument (callback) but 2 were given"),
        (lambda l: l.on(print, callback=print), "Listener.on() got multiple values for argument 'callback'"),
        (lambda l: l.on(cb=print), "Listener.on() got an unexpected keyword argument 'cb'"),
        (lambda l: l.set_sample_rate(), "Listener.set_sample_rate() missing required argument 'hz'"),
        (lambda l: l.set_output_dir(dir="x"), "Listener.set_output_dir() got an unexpected keyword argument 'dir'"),
        (lambda l: l.set_format(), "Listener.set_format() missing required argument 'format'"),
        (lambda l: l.set_echo_removal(), "Listener.set_echo_removal() missing required argument 'enabled'"),
        (lambda l: l.set_echo_removal(1), "Listener.set_echo_removal() argument 'enabled' must be bool, not int"),
        (lambda l: l.set_echo_removal(None), "Listener.set_echo_removal() argument 'enabled' must be bool, not NoneType"),
        (lambda l: l.__exit__(None, None), "Listener.__exit__() missing required argument '_exc_tb'"),
        (
            lambda l: l.__exit__(None, None, None, None),
            "Listener.__exit__() takes 3 arguments (_exc_type, _exc_val, _exc_tb) but 4 were given",
        ),
        (lambda l: l.start(1), "Listener.start() takes no arguments (1 given)"),
        (lambda l: l.record(now=True), "Listener.record() takes no keyword arguments"),
        (lambda l: Listener(1), "Listener() takes no arguments"),
        (lambda l: Listener(x=1), "Listener() takes no arguments"),
    ],
)
def test_argument_errors(call, message):
    listener = Listener()
    events = []
    listener.on(events.append)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(listener)
    listener.request_permissions()
    assert events == [PERMISSIONS_GRANTED], "a failed call registers nothing"


def test_arguments_by_name():
    listener = Listener()
    events = []
    assert listener.on(callback=events.append) is None
    assert listener.set_sample_rate(hz=8000) is None
    assert listener.set_output_dir(path="out") is None
    assert listener.set_format(format="flac") is None
    assert listener.set_echo_removal(enabled=False) is None
    assert listener.__exit__(_exc_tb=None, _exc_val=None, _exc_type=None) is False
    listener.request_permissions()
    assert events == [PERMISSIONS_GRANTED]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise ValueError("no index today")


@pytest.mark.parametrize(
    ("hz", "stored"),
    [(0, 0), (16000, 16000), (4294967295, 4294967295), (True, 1), (False, 0), (Index(44100), 44100)],
)
def test_sample_rate_conversion(hz, stored):
    listener = testing.Listener()
    assert listener.set_sample_rate(hz) is None
    assert testing.settings(listener)[1] == stored


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    ("hz", "error", "message"),
    [
        (-1, OverflowError, OUT_OF_RANGE),
        (4294967296, OverflowError, OUT_OF_RANGE),
        (-(2**63), OverflowError, OUT_OF_RANGE),
        (2**63 - 1, OverflowError, OUT_OF_RANGE),
        (2**70, OverflowError, "Python int too large to convert to C long"),
        (
            16000.0,
            TypeError,
            "Listener.set_sample_rate() argument 'hz': 'float' object cannot be interpreted as an integer",
        ),
        ("16000", TypeError, "Listener.set_sample_rate() argument 'hz': 'str' object cannot be interpreted as an integer"),
        (None, TypeError, "Listener.set_sample_rate() argument 'hz': 'NoneType' object cannot be interpreted as an integer"),
        (BrokenIndex(), ValueError, "no index today"),
    ],
)
def test_sample_rate_errors(hz, error, message):
    listener = testing.Listener()
    with pytest.raises(error) as raised:
        listener.set_sample_rate(hz)
    assert type(raised.value) is error
    assert raised.value.args == (message,)
    assert testing.settings(listener)[1] == 16000, "unchanged"


def test_format_is_set_only_to_a_known_name():
    listener = testing.Listener()
    assert testing.settings(listener)[2] == "wav"
    for name in ("flac", "opus", "wav", "opus"):
        assert listener.set_format(name) is None
        assert testing.settings(listener)[2] == name
    refused = [
        ("mp3", ValueError, "Listener.set_format() argument 'format' must be 'wav', 'flac' or 'opus', not 'mp3'"),
        ("FLAC", ValueError, "Listener.set_format() argument 'format' must be 'wav', 'flac' or 'opus', not 'FLAC'"),
        ("wav\0", ValueError, "Listener.set_format() argument 'format' must be 'wav', 'flac' or 'opus', not 'wav\\x00'"),
        (b"wav", TypeError, "Listener.set_format() argument 'format' must be str, not bytes"),
        (None, TypeError, "Listener.set_format() argument 'format' must be str, not NoneType"),
    ]
    for format, error, message in refused:
        with pytest.raises(error) as raised:
            listener.set_format(format)
        assert type(raised.value) is error
        assert raised.value.args == (message,)
        assert testing.settings(listener)[2] == "opus", "unchanged"


class Text(str):
    pass


@pytest.mark.parametrize(
    ("path", "stored"),
    [
        ("", b""),
        ("out", b"out"),
        ("/tmp/r\u00e9unions \u2192 \U0001f3a4", "/tmp/r\u00e9unions \u2192 \U0001f3a4".encode()),
        ("a\0b", b"a\0b"),
        (Text("sub/dir"), b"sub/dir"),
    ],
)
def test_output_dir_conversion(path, stored):
    listener = testing.Listener()
    assert listener.set_output_dir(path) is None
    assert testing.settings(listener)[0] == stored


@pytest.mark.parametrize(
    ("path", "error", "message"),
    [
        (pathlib.Path("out"), TypeError, "Listener.set_output_dir() argument 'path' must be str, not PosixPath"),
        (b"out", TypeError, "Listener.set_output_dir() argument 'path' must be str, not bytes"),
        (None, TypeError, "Listener.set_output_dir() argument 'path' must be str, not NoneType"),
        ("bad \udc80", UnicodeEncodeError, None),
    ],
)
def test_output_dir_errors(path, error, message):
    listener = testing.Listener()
    before = testing.settings(listener)[0]
    with pytest.raises(error) as raised:
        listener.set_output_dir(path)
    if message is not None:
        assert str(raised.value) == message
    assert testing.settings(listener)[0] == before


def test_new_listener_defaults(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert testing.settings(testing.Listener()) == (bytes(tmp_path), 16000, "wav")


def test_with_statement_starts_and_stops():
    listener = testing.Listener()
    events = []
    listener.on(events.append)
    with listener as bound:
        assert bound is listener
        assert events == [PERMISSIONS_GRANTED]
        assert testing.is_monitoring(listener)
    assert not testing.is_monitoring(listener)
    assert events == [PERMISSIONS_GRANTED]


def test_exception_in_with_body_propagates_after_stop():
    listener = testing.Listener()
    failure = ValueError("body failed")
    with pytest.raises(ValueError) as raised:
        with listener:
            raise failure
    assert raised.value is failure
    assert not testing.is_monitoring(listener)


def test_exit_returns_false_for_any_arguments():
    listener = Listener()
    assert listener.__exit__(None, None, None) is False
    assert listener.__exit__(ValueError, ValueError("x"), 42) is False


def test_start_twice_and_stop():
    listener = testing.Listener()
    events = []
    listener.on(events.append)
    assert listener.start() is None
    assert listener.start() is None
    assert events == [PERMISSIONS_GRANTED, PERMISSIONS_GRANTED]
    assert listener.stop() is None
    assert not testing.is_monitoring(listener)


def test_stop_on_a_fresh_listener_does_nothing():
    listener = Listener()
    events = []
    listener.on(events.append)
    assert listener.stop() is None
    assert listener.stop() is None
    assert events == []


def test_on_as_decorator_keeps_the_function():
    listener = Listener()
    seen = []

    @listener.on
    def handler(event):
        seen.append(event)

    assert handler is None
    listener.request_permissions()
    assert seen == [PERMISSIONS_GRANTED]


def test_same_callable_twice_gets_two_dicts():
    listener = Listener()
    seen = []
    listener.on(seen.append)
    listener.on(seen.append)
    listener.request_permissions()
    assert seen == [PERMISSIONS_GRANTED, PERMISSIONS_GRANTED]
    assert seen[0] is not seen[1]


def test_each_handler_gets_its_own_dict():
    listener = Listener()
    seen = []

    def vandal(event):
        seen.append(dict(event))
        event.clear()
        event["kind"] = "Changed"

    listener.on(vandal)
    listener.on(seen.append)
    listener.request_permissions()
    assert seen == [PERMISSIONS_GRANTED, PERMISSIONS_GRANTED]


def test_handler_exceptions_and_non_callables_print_nothing(run_python):
    child = run_python(
        """
        import quorvel
        listener = quorvel.Listener()
        calls = []

        def raising(error):
            def handler(event):
                calls.append(error.__name__)
                raise error("from a handler")
            return handler

        for error in (ValueError, SystemExit, BaseException):
            listener.on(raising(error))
        listener.on(42)
        listener.on(lambda event: calls.append("returns") or "ignored")
        assert listener.start() is None
        listener.request_permissions()
        listener.stop()
        print(calls)
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
    once = ["ValueError", "SystemExit", "BaseException", "returns"]
    assert child.stdout == f"{once + once}\n"


def test_nested_delivery_order():
    listener = Listener()
    log = []

    def first(event):
        log.append(("first", len(log)))
        if len(log) == 1:
            listener.request_permissions()

    listener.on(first)
    listener.on(lambda event: log.append(("second", len(log))))
    listener.request_permissions()
    assert [name for name, _ in log] == ["first", "first", "second", "second"]


class WeaklyReferencedHandler:
    """A handler whose lifetime a weak reference can watch."""

    def __call__(self, event):
        pass


def test_handlers_released_with_the_listener():
    handler = WeaklyReferencedHandler()
    alive = weakref.ref(handler)
    listener = Listener()
    listener.on(handler)
    del handler
    assert alive() is not None
    del listener
    assert alive() is None


class Owner:
    """Keeps a Listener whose handler is a method of its own: a reference cycle."""

    def __init__(self):
        self.listener = Listener()
        self.listener.on(self.handle)

    def handle(self, event):
        pass


def cycle_through_a_listener(pattern):
    """Returns a weak reference to an object that only a cycle through a Listener keeps alive."""
    if pattern == "method":
        owner = Owner()
        return weakref.ref(owner), owner.listener
    listener = Listener()
    handler = WeaklyReferencedHandler()
    handler.listener = listener
    listener.on(handler)
    return weakref.ref(handler), listener


@pytest.mark.parametrize("pattern", ["method", "handler attribute"])
@pytest.mark.parametrize("history", ["never started", "stopped", "stopped in a with"])
def test_garbage_collector_frees_cycles_through_an_idle_listener(pattern, history):
    alive, listener = cycle_through_a_listener(pattern)
    if history == "stopped":
        listener.start()
        listener.stop()
    elif history == "stopped in a with":
        with listener:
            pass
    del listener
    gc.collect()
    assert alive() is None


def test_monitoring_listener_keeps_its_cycle_until_stopped():
    alive, listener = cycle_through_a_listener("method")
    listener.start()
    gc.collect()
    assert alive() is not None, "its monitor still delivers to it"
    listener.stop()
    del listener
    gc.collect()
    assert alive() is None


def test_started_listener_keeps_its_handlers():
    handler = WeaklyReferencedHandler()
    alive = weakref.ref(handler)
    listener = Listener()
    listener.start()
    listener.on(handler)
    del handler, listener
    gc.collect()
    assert alive() is not None, "a started Recorder lives on through its monitor"


def test_module_exports_its_entry_point_and_the_c_functions():
    table = subprocess.run(["nm", "-D", "--defined-only", quorvel.__file__], capture_output=True, text=True, check=True)
    exported = sorted(line.split()[-1] for line in table.stdout.splitlines())
    c_functions = ["auto_record", "free", "new", "on", "on_audio", "record", "set_echo_removal", "set_format",
                   "set_output_dir", "set_sample_rate", "start", "stop"]
    assert exported == ["PyInit_quorvel"] + sorted(f"quorvel_{name}" for name in c_functions + ["version"])
