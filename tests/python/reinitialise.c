/* An embedding program: loads quorvel in one interpreter, finalises it, then
   starts a second interpreter and imports quorvel again. The second import
   must fail with a clear ImportError; the program exits 0 when it does. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

static const char first_run[] =
    "import quorvel\n"
    "seen = []\n"
    "listener = quorvel.Listener()\n"
    "listener.on(seen.append)\n"
    "with listener:\n"
    "    pass\n"
    "assert seen == [{'kind': 'PermissionsGranted'}], seen\n";

static const char second_run[] =
    "try:\n"
    "    import quorvel\n"
    "except ImportError as error:\n"
    "    assert 'cannot be loaded again in this process' in str(error), error\n"
    "else:\n"
    "    raise AssertionError(f'imported again, Listener is {quorvel.Listener!r}')\n";

int main(void) {
  Py_Initialize();
  if (PyRun_SimpleString(first_run) != 0) return 1;
  if (Py_FinalizeEx() != 0) return 2;
  Py_Initialize();
  if (PyRun_SimpleString(second_run) != 0) return 3;
  return Py_FinalizeEx() != 0 ? 4 : 0;
}
