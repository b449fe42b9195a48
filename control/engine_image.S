/* The engine library, carried inside the control as its resource 1. */
    .section .rodata
    .balign 64
    .globl raved3_engine_image_begin
    .hidden raved3_engine_image_begin
raved3_engine_image_begin:
    .incbin RAVED3_ENGINE_FILE
    .globl raved3_engine_image_end
    .hidden raved3_engine_image_end
raved3_engine_image_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
