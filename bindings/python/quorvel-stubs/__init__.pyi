from types import TracebackType
from typing import Any, Callable, Literal, SupportsIndex, final

__all__ = ["Listener", "__version__"]
__version__: str

@final
class Listener:
    """Detect Teams / Zoom / Google Meet meetings and emit lifecycle events.

    Usage::

        from quorvel import Listener

        listener = Listener()

        @listener.on
        def _(event):
            if event["kind"] == "MeetingDetected":
                listener.record()

        with listener:
            import signal; signal.pause()
    """

    def __new__(cls) -> Listener: ...
    def on(self, callback: Callable[[dict[str, Any]], object]) -> None:
        """Register an event handler.  Multiple calls register multiple handlers;
        all are invoked in order.  Can be used as a decorator.

        The handler receives a single dict with at least a ``kind`` key."""
    def auto_record(self) -> None:
        """Automatically record every detected meeting."""
    def record(self) -> None:
        """Start recording the current meeting.
        Call from within a ``MeetingDetected`` handler to opt in."""
    def request_permissions(self) -> None:
        """Open System Settings to grant the permissions required for recording.

        On macOS, Screen Recording cannot be requested via an inline dialog.
        This opens System Settings → Privacy & Security → Screen Recording so
        the user can grant access.  After granting, restart the listener."""
    def set_sample_rate(self, hz: SupportsIndex) -> None:
        """Set the PCM sample rate in Hz (default: 16000).
        Must be called before :meth:`start`."""
    def set_output_dir(self, path: str) -> None:
        """Set the WAV output directory (default: cwd).
        Must be called before :meth:`start`."""
    def start(self) -> None:
        """Start monitoring.  Events arrive via registered handlers."""
    def stop(self) -> None:
        """Stop monitoring and cancel any active recording."""
    def __enter__(self) -> Listener: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    def on_audio(self, callback: Callable[[dict[str, Any]], object]) -> None:
        """Register a live audio handler (an extension).  Can be used as a decorator.

        While a recording that began with one registered runs, the handler
        receives its audio about every 200 ms, on a thread of the library's, as
        a dict: ``sample_rate``, ``position`` (frames from the start of the
        files), ``frames``, ``missed`` (frames dropped right before this chunk
        while the handler was busy), ``others`` and ``self`` (bytes of 16-bit
        mono samples, as in the files) and ``last`` (the recording's final chunk)."""
    def set_format(self, format: Literal["wav", "flac", "opus"]) -> None:
        """Set the file format of later recordings (an extension): ``'wav'``
        (the default), ``'flac'`` (lossless) or ``'opus'`` (Ogg Opus, mono,
        48 kbps).  Raises ValueError for any other name.

        Files are written as the audio comes and keep what was recorded if the
        process dies.  FLAC needs libFLAC.so.12 (Debian package libflac12), Opus
        libopusenc.so.0 (libopusenc0); where it is missing, each recording in
        that format ends with an ``Error`` naming the library."""
    def set_echo_removal(self, enabled: bool) -> None:
        """Turn the removal of the far side's echo from the user's own voice on
        (the default) or off for later recordings (an extension).  On, the
        ``self`` track, ``mixed`` and live ``self`` carry the voice without what
        the microphone heard of the far side; off, they hold what the
        microphone gave, sample for sample.  ``SpeakerChanged`` events (who is
        speaking: ``'others'``, ``'self'``, both or nobody) come either way.
        Raises TypeError unless ``enabled`` is a bool."""
