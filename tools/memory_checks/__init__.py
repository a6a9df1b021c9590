"""The memory checks of tools/check_memory.py, a module each: sanitizers (asan), memcheck
(valgrind) and allocation_sweep (nomemory). The sweep's runs happen in worker, inside the
interpreter under test, each in a process that zygote forks; operations holds what they run,
attribution whose fault a finding is; common holds the build and the staged host. Standard
library only, and every module here runs on CPython 3.6 and later.
"""
