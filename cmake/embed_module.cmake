# Writes the assembly that puts a module's file into a program: its bytes, then the
# utils::EmbeddedModule `SYMBOL` (bytes, size, and the file's size and SHA-256 as built, which the
# loader checks before it maps the copy).
# -DMODULE=<file> -DSYMBOL=<name> -DOUT=<file.S>
file(SIZE ${MODULE} size)
file(SHA256 ${MODULE} sha256)
string(REGEX REPLACE "(..)" "0x\\1," digest "${sha256}")
string(REGEX REPLACE ",$" "" digest "${digest}")
file(WRITE ${OUT} "/* ${MODULE}, written by cmake/embed_module.cmake */
  .section .rodata.${SYMBOL},\"a\"
  .balign 64
.Lbytes:
  .incbin \"${MODULE}\"
.Lend:

  .section .data.rel.ro.${SYMBOL},\"aw\"
  .balign 8
  .globl ${SYMBOL}
  .hidden ${SYMBOL}
  .type ${SYMBOL}, %object
  .size ${SYMBOL}, 56
${SYMBOL}:
  .quad .Lbytes
  .quad .Lend - .Lbytes
  .quad ${size}
  .byte ${digest}

  .section .note.GNU-stack,\"\",%progbits
")
