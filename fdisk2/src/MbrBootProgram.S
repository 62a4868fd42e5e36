# Assembled with: as --32 -o boot.o MbrBootProgram.S && ld -m elf_i386 -Ttext=0x600 --oformat binary -o boot.bin boot.o
# The bytes are kept in DriveLayoutWrite.cpp (kMbrBootProgram).
# MBR boot program: moves itself to 0x0600, finds the active partition,
# loads its first sector to 0x7C00 (LBA extensions when present, else CHS)
# and jumps to it with DS:SI at the partition entry and DL the boot drive.
        .code16
        .text
        .globl _start
_start:
        cli
        xor     %ax, %ax
        mov     %ax, %ss
        mov     $0x7c00, %sp
        mov     %ax, %ds
        mov     %ax, %es
        sti
        cld
        mov     $0x7c00, %si
        mov     $0x0600, %di
        mov     $0x100, %cx
        rep movsw
        ljmp    $0, $relocated
relocated:
        mov     $0x07be, %si
        mov     $4, %cx
find:
        cmpb    $0x80, (%si)
        je      found
        cmpb    $0, (%si)
        jne     bad_table
        add     $16, %si
        loop    find
        int     $0x18
bad_table:
        mov     $msg_invalid, %si
        jmp     print
found:
        mov     %si, %di
        mov     $0x55aa, %bx
        mov     $0x41, %ah
        int     $0x13
        jc      chs
        cmp     $0xaa55, %bx
        jne     chs
        test    $1, %cl
        jz      chs
        mov     %sp, %bp
        pushl   $0
        pushl   8(%di)
        push    $0
        push    $0x7c00
        push    $1
        push    $0x10
        mov     %sp, %si
        mov     $0x42, %ah
        int     $0x13
        mov     %bp, %sp
        jmp     loaded
chs:
        mov     1(%di), %dh
        mov     2(%di), %cx
        mov     $0x0201, %ax
        mov     $0x7c00, %bx
        int     $0x13
loaded:
        mov     %di, %si
        jc      load_error
        cmpw    $0xaa55, 0x7dfe
        jne     missing
        ljmp    $0, $0x7c00
load_error:
        mov     $msg_load, %si
        jmp     print
missing:
        mov     $msg_missing, %si
print:
        lodsb
        test    %al, %al
        jz      halt
        mov     $0x0e, %ah
        mov     $7, %bx
        int     $0x10
        jmp     print
halt:
        hlt
        jmp     halt
msg_invalid:
        .asciz  "Invalid partition table"
msg_load:
        .asciz  "Error loading operating system"
msg_missing:
        .asciz  "Missing operating system"
