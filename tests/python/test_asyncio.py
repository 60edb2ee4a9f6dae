"""The asyncio example of docs/python.md, run as written, with events from the loop's thread and a library thread."""

import asyncio
import contextlib
import io
import pathlib
import re
import threading

import _quorvel_testing as testing

PYTHON_DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def asyncio_example():
    text = PYTHON_DOC.read_text(encoding="utf-8")
    section = text[text.index("\n## asyncio\n") :]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


def test_the_asyncio_example_gets_every_event_on_the_loop():
    code = asyncio_example()
    # Run as written, with the test module's Listener (it has the hooks below) and without the
    # final asyncio.run, which the test makes itself.
    assert code.count("from quorvel import Listener\n") == 1 and code.endswith("\nasyncio.run(main())\n")
    listener = testing.Listener()
    threads = []
    listener.on(lambda event: threads.append((event["kind"], threading.get_ident())))
    namespace = {"__name__": "readme_example", "Listener": lambda: listener}
    exec(code.replace("from quorvel import Listener\n", "").removesuffix("asyncio.run(main())\n"), namespace)

    async def run():
        example = asyncio.create_task(namespace["main"]())
        while not threads and not example.done():  # until the example has started its listener
            await asyncio.sleep(0)
        # As the monitor's thread would deliver them: from a thread the interpreter never saw.
        await asyncio.to_thread(testing.emit_on_new_thread, listener, 2, "Zoom", 7)
        await asyncio.to_thread(testing.emit_on_new_thread, listener, 4, "Zoom")
        await asyncio.wait_for(example, 30)
        return threading.get_ident()

    with contextlib.redirect_stdout(io.StringIO()) as printed:
        loop_thread = asyncio.run(run())
    assert printed.getvalue() == (
        "{'kind': 'PermissionsGranted'}\n"
        "{'kind': 'MeetingDetected', 'app': 'Zoom', 'pid': 7}\n"
    )
    kinds = [kind for kind, _ in threads]
    assert kinds == ["PermissionsGranted", "MeetingDetected", "MeetingEnded"]
    assert threads[0][1] == loop_thread, "start() delivers on the loop's own thread"
    library_threads = {ident for _, ident in threads[1:]}
    assert loop_thread not in library_threads and all(
        ident not in {thread.ident for thread in threading.enumerate()} for ident in library_threads
    ), "meeting events on threads of the library's own"
    assert not testing.is_monitoring(listener), "stopped as the with block ended"
