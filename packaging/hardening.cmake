# The optimised builds hardened as Debian builds its own packages (dpkg-buildflags): the C
# library's checked variants of its string and memory calls, a stack protector, and the
# relocations resolved at start and then made read-only. Fortified calls need an optimised
# build, so the debug build (the sanitizers' one) has none of it.
set(ORVANTIX_OPTIMISED $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_compile_definitions($<${ORVANTIX_OPTIMISED}:_FORTIFY_SOURCE=2>)
add_compile_options($<${ORVANTIX_OPTIMISED}:-fstack-protector-strong>)
add_link_options($<${ORVANTIX_OPTIMISED}:-Wl,-z,relro,-z,now>)
