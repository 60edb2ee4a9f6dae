"""Events as dicts, for every kind and through the core's own paths (test-only hooks)."""

import copy
import sys

import pytest

import _quorvel_testing as testing

NO_TAP = "system audio tap not yet implemented on this platform"

# (kind number, fields as the hook takes them, the dict a handler must see)
EVENTS = [
    (0, (0, 1), {"kind": "PermissionStatus", "permission": "Microphone", "status": "NotRequested"}),
    (0, (1, 2), {"kind": "PermissionStatus", "permission": "ScreenCapture", "status": "Denied"}),
    (0, (2, 0), {"kind": "PermissionStatus", "permission": "Accessibility", "status": "Granted"}),
    (1, (), {"kind": "PermissionsGranted"}),
    (2, ("zoom.us", 4294967295), {"kind": "MeetingDetected", "app": "zoom.us", "pid": 4294967295}),
    (2, ("", 0), {"kind": "MeetingDetected", "app": "", "pid": 0}),
    (3, ("Teams", "Stand\0up \u2615"), {"kind": "MeetingUpdated", "app": "Teams", "title": "Stand\0up \u2615"}),
    (4, ("Meet",), {"kind": "MeetingEnded", "app": "Meet"}),
    (5, ("Meet",), {"kind": "RecordingStarted", "app": "Meet"}),
    (6, ("Meet",), {"kind": "RecordingEnded", "app": "Meet"}),
    (
        7,
        ("zoom.us", "/rec/mixed.wav", b"/rec/\xff.wav", "/rec/s\u00e9lf\0.wav"),
        {
            "kind": "RecordingReady",
            "app": "zoom.us",
            "mixed_path": "/rec/mixed.wav",
            "others_path": "",
            "self_path": "/rec/s\u00e9lf\0.wav",
        },
    ),
    (
        # a surrogate code point, an overlong form, a truncated sequence: not UTF-8
        7,
        ("x", b"/\xed\xa0\x80", b"/\xc0\xaf", b"/\xe2\x86"),
        {"kind": "RecordingReady", "app": "x", "mixed_path": "", "others_path": "", "self_path": ""},
    ),
    (8, (0, True), {"kind": "CaptureStatus", "capture_kind": "Audio", "capturing": True}),
    (8, (1, False), {"kind": "CaptureStatus", "capture_kind": "Video", "capturing": False}),
    (9, (NO_TAP,), {"kind": "Error", "message": NO_TAP}),
    (10, ("Meet", ["Ann", "Bo", "Ann"]), {"kind": "SpeakerChanged", "app": "Meet", "speakers": ["Ann", "Bo", "Ann"]}),
    (10, ("Meet", []), {"kind": "SpeakerChanged", "app": "Meet", "speakers": []}),
]


@pytest.mark.parametrize(("kind", "fields", "expected"), EVENTS, ids=[f"{e[2]['kind']}-{i}" for i, e in enumerate(EVENTS)])
def test_event_dict(kind, fields, expected):
    listener = testing.Listener()
    seen = []
    listener.on(seen.append)
    testing.emit(listener, kind, *fields)
    assert len(seen) == 1
    event = seen[0]
    assert type(event) is dict
    assert event == expected
    assert list(event) == list(expected), "key order"
    assert [type(value) for value in event.values()] == [type(value) for value in expected.values()]


def test_every_handler_gets_a_dict_of_its_own():
    listener = testing.Listener()
    seen = []

    def spoil(event):
        seen.append(copy.deepcopy(event))
        event["speakers"].append("intruder")
        event.clear()

    listener.on(spoil)
    listener.on(seen.append)
    for _ in range(2):
        testing.emit(listener, 10, "Meeting app", ["Speaker one"])
    expected = {"kind": "SpeakerChanged", "app": "Meeting app", "speakers": ["Speaker one"]}
    assert seen == [expected] * 4
    assert seen[1] is not seen[3], "a new dict for every event"


@pytest.mark.parametrize(
    "change",
    [
        lambda event: event.update(extra=1),
        lambda event: event.__delitem__("extra") if "extra" in event else event.pop("app"),
        lambda event: event.__setitem__("app", event.pop("app")),  # the same keys and values, moved
        lambda event: [event.__setitem__(i, i) for i in range(40)] and [event.pop(i) for i in range(40)],
        lambda event: event.clear() or event.update(kind="MeetingEnded", app="Meet"),
    ],
    ids=["added", "removed", "moved", "grown and shrunk back", "cleared and refilled"],
)
def test_a_dict_a_handler_changed_is_never_handed_out_again(change):
    """A handler's dict is reused for a later event only when nothing changed it, even back to
    what it was: every later dict is exactly a new one, keys in order, down to its size."""
    listener = testing.Listener()
    seen = []

    def handler(event):
        seen.append((list(event.items()), sys.getsizeof(event)))
        if len(seen) == 1:
            change(event)

    listener.on(handler)
    for _ in range(3):
        testing.emit(listener, 4, "Meet")
    assert seen == [seen[0]] * 3
    assert seen[0][0] == [("kind", "MeetingEnded"), ("app", "Meet")]


def test_text_that_is_not_utf8_is_reported_and_skipped(capsys):
    listener = testing.Listener()
    seen = []
    listener.on(seen.append)
    listener.on(seen.append)
    testing.emit(listener, 4, b"bad \xff")
    testing.emit(listener, 4, "good")
    assert seen == [{"kind": "MeetingEnded", "app": "good"}] * 2
    assert capsys.readouterr().err.count("UnicodeDecodeError") == 2


def test_record_from_a_meeting_detected_handler():
    listener = testing.Listener()
    log = []

    def first(event):
        log.append(("first", event))
        if event["kind"] == "MeetingDetected":
            listener.record()

    listener.on(first)
    listener.on(lambda event: log.append(("second", event)))
    testing.feed_detected(listener, "zoom.us", 4242)
    detected = {"kind": "MeetingDetected", "app": "zoom.us", "pid": 4242}
    error = {"kind": "Error", "message": NO_TAP}
    assert log == [("first", detected), ("first", error), ("second", error), ("second", detected)]


def test_record_needs_an_active_meeting():
    listener = testing.Listener()
    seen = []
    listener.on(seen.append)
    listener.record()
    testing.feed_detected(listener, "Meet", 1)
    listener.record()
    testing.feed_ended(listener, "Meet")
    listener.record()
    assert [event["kind"] for event in seen] == ["MeetingDetected", "Error", "MeetingEnded"]


def test_auto_record():
    listener = testing.Listener()
    seen = []
    listener.on(seen.append)
    assert listener.auto_record() is None
    testing.feed_detected(listener, "Teams", 9)
    assert seen == [{"kind": "MeetingDetected", "app": "Teams", "pid": 9}, {"kind": "Error", "message": NO_TAP}]


def test_registration_from_a_handler_applies_after_the_delivery():
    listener = testing.Listener()
    late = []

    def register(event):
        if not late:
            listener.on(late.append)
            late.append("registered")

    listener.on(register)
    listener.request_permissions()
    assert late == ["registered"], "the event being delivered does not reach it"
    listener.request_permissions()
    assert late == ["registered", {"kind": "PermissionsGranted"}]


def test_internal_failure_is_a_base_exception():
    listener = testing.Listener()
    testing.add_failing_handler(listener, "handler registry lock poisoned", 1)
    with pytest.raises(BaseException) as raised:
        listener.request_permissions()
    failure = type(raised.value)
    assert failure is testing.internal_error_class()
    assert (failure.__module__, failure.__name__) == ("quorvel", "InternalError")
    assert not issubclass(failure, Exception)
    assert raised.value.args == ("handler registry lock poisoned",)


@pytest.mark.parametrize("handler_catches", [False, True])
def test_internal_failure_through_a_python_handler(handler_catches):
    """A handler's exceptions are dropped, except an internal failure of a nested call: that goes on."""
    listener = testing.Listener()
    log = []

    def nested(event):
        if event["kind"] != "PermissionsGranted":
            return
        try:
            testing.emit(listener, 9, "nested")
        except testing.internal_error_class() as failure:
            log.append(str(failure))
            if not handler_catches:
                raise

    listener.on(nested)
    testing.add_failing_handler(listener, "state lock poisoned", 9)
    listener.on(lambda event: log.append(event["kind"]))
    if handler_catches:
        listener.request_permissions()
    else:
        with pytest.raises(testing.internal_error_class(), match="^state lock poisoned$"):
            listener.request_permissions()
    assert log == ["state lock poisoned"] + (["PermissionsGranted"] if handler_catches else [])
