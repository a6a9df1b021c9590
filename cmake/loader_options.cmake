# How the shared object is laid out for the loader, for the module and for the benchmark's
# extensions built like it:
#   -z noseparate-code  two loadable segments instead of four: fewer mappings to make when the
#                       object is loaded, which costs most while other threads of the host run;
#   -z now              every symbol bound at load, as the interpreter loads extensions anyway,
#                       so the whole GOT is read-only after relocation (full RELRO);
#   -z noexecstack      the stack stays non-executable.
include(CheckLinkerFlag)

function(replication_loader_options target)
  foreach(option noseparate-code now noexecstack)
    string(MAKE_C_IDENTIFIER "REPLICATION_LINKER_Z_${option}" supported)
    check_linker_flag(CXX "LINKER:-z,${option}" ${supported})
    if(${supported})
      target_link_options(${target} PRIVATE "LINKER:-z,${option}")
    endif()
  endforeach()
endfunction()
