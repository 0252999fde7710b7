# kx_lazy_library(<target> <prefix> <symbols-file>): <target> calls the
# functions named in <symbols-file> (one a line, # starts a comment) without
# linking the shared library that has them. Each name becomes a jump through
# a slot of the table <prefix>_slots; a slot first leads to a stub that
# saves the argument registers, calls <prefix>_bind_or_die() (our code:
# it opens the library and fills every slot from <prefix>_names) and jumps
# on. The names are hidden, so a library loaded later still binds its own
# calls to itself, not to these jumps.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

function(kx_lazy_library target prefix symbols)
  file(STRINGS "${symbols}" lines)
  set(names "")
  foreach(l ${lines})
    string(STRIP "${l}" l)
    if(l AND NOT l MATCHES "^#")
      list(APPEND names "${l}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(text "  .text\n")
  set(slots "")
  set(strs "")
  set(table "")
  set(i 0)
  foreach(n ${names})
    math(EXPR off "${i} * 8")
    string(APPEND text "  .globl ${n}\n  .hidden ${n}\n  .type ${n}, @function\n${n}:\n"
      "  jmp *${prefix}_slots+${off}(%rip)\n.L${prefix}_slow${i}:\n"
      "  call ${prefix}_thunk\n  jmp *${prefix}_slots+${off}(%rip)\n  .size ${n}, .-${n}\n")
    string(APPEND slots "  .quad .L${prefix}_slow${i}\n")
    string(APPEND strs ".L${prefix}_name${i}:\n  .asciz \"${n}\"\n")
    string(APPEND table "  .quad .L${prefix}_name${i}\n")
    math(EXPR i "${i} + 1")
  endforeach()
  # Entered with the stack 16-byte aligned (the caller's call and ours):
  # seven pushes and 136 bytes keep it aligned for the C call.
  string(APPEND text "  .type ${prefix}_thunk, @function\n${prefix}_thunk:\n"
    "  push %rax\n  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n  push %r8\n  push %r9\n"
    "  sub $136, %rsp\n")
  foreach(x RANGE 7)
    math(EXPR off "${x} * 16")
    string(APPEND text "  movdqu %xmm${x}, ${off}(%rsp)\n")
  endforeach()
  string(APPEND text "  call ${prefix}_bind_or_die@PLT\n")
  foreach(x RANGE 7)
    math(EXPR off "${x} * 16")
    string(APPEND text "  movdqu ${off}(%rsp), %xmm${x}\n")
  endforeach()
  string(APPEND text "  add $136, %rsp\n"
    "  pop %r9\n  pop %r8\n  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n  pop %rax\n  ret\n"
    "  .size ${prefix}_thunk, .-${prefix}_thunk\n")
  set(content "# Generated from ${symbols}\n${text}"
    "  .data\n  .balign 8\n  .globl ${prefix}_slots\n  .hidden ${prefix}_slots\n${prefix}_slots:\n${slots}"
    "  .section .rodata\n${strs}"
    "  .section .data.rel.ro,\"aw\"\n  .balign 8\n  .globl ${prefix}_names\n  .hidden ${prefix}_names\n"
    "${prefix}_names:\n${table}  .quad 0\n"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${symbols}")
  kx_embed_source(${target} ${prefix}_stubs "${content}" "${symbols}")
endfunction()
