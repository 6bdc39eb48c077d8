/* Where the executable's code and constants lie: what "--service" runs comes
   first, so the service role, which runs all day, maps one run of pages at the
   head of this file and not the whole program (the kernel maps file pages in
   large runs around each page touched). The desktop role's way to its module
   goes with it: that role's code is the module's, and the executable's copy of
   the core would otherwise be mapped beside the module's. Its constants go with the headers,
   which every start reads anyway, and stay read-only, not executable. Used
   with -T: it adds to the linker's own script (INSERT), it does not replace
   it. A pattern that no longer names a file costs only memory,
   which bench/run shows (the service role against its plain host). */
SECTIONS
{
  .text.service :
  {
    *crt1.o(.text .text.*)
    *crtbegin*.o(.text .text.*)
    /* Static initialisers: every role runs them before main. */
    *(.text.startup .text.startup.*)
    /* std::string's own code, wherever the linker kept its one copy. */
    *(.text._ZNSt7__cxx1112basic_string*)
    /* The role's choice, the component's loader, the installation's paths and
       settings; not their cold parts (.text.unlikely), which stay behind. */
    *main.cpp.o(.text .text._Z*)
    *desktop_loader.cpp.o(.text .text._Z*)
    *libsv_core.a:component.cpp.o(.text .text._Z*)
    *libsv_core.a:paths.cpp.o(.text .text._Z*)
    *libsv_config.a:sv_config.cpp.o(.text .text._Z*)
    *libsv_platform.a:library.cpp.o(.text .text._Z*)
    *libsv_platform.a:console.cpp.o(.text .text._Z*)
    *libsv_platform.a:files.cpp.o(.text .text._Z*)
  }
}
INSERT BEFORE .text;

SECTIONS
{
  .rodata.service :
  {
    *crt1.o(.rodata .rodata.*)
    *(.rodata._ZNSt7__cxx1112basic_string*)
    *main.cpp.o(.rodata .rodata.*)
    *desktop_loader.cpp.o(.rodata .rodata.*)
    *libsv_core.a:component.cpp.o(.rodata .rodata.*)
    *libsv_core.a:paths.cpp.o(.rodata .rodata.*)
    *libsv_config.a:sv_config.cpp.o(.rodata .rodata.*)
    *libsv_platform.a:library.cpp.o(.rodata .rodata.*)
    *libsv_platform.a:console.cpp.o(.rodata .rodata.*)
    *libsv_platform.a:files.cpp.o(.rodata .rodata.*)
  }
}
INSERT AFTER .rela.plt;
