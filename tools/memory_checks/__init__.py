"""The memory checks of tools/check_memory.py, one module each: sanitizers (asan), memcheck
(valgrind) and allocation_sweep (nomemory), whose runs happen in worker, inside the
interpreter under test; attribution says whose fault a finding is, common holds the build.
Standard library only, and every module here runs on CPython 3.6 and later."""
