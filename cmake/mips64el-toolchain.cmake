# Cross build for 64-bit little-endian MIPS (n64 ABI) against the sysroot that
# scripts/prepare-mips64el-sysroot.sh prepares. The sysroot comes from
# -DVFP_MIPS_SYSROOT=... or the environment variable of the same name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)

set(_triplet mips64el-linux-gnuabi64)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)

if(NOT VFP_MIPS_SYSROOT)
  if(DEFINED ENV{VFP_MIPS_SYSROOT})
    set(VFP_MIPS_SYSROOT $ENV{VFP_MIPS_SYSROOT})
  else()
    set(VFP_MIPS_SYSROOT /var/cache/vfingerprint/mips64el-sysroot)
  endif()
endif()
# try_compile projects read this file again; hand them the value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VFP_MIPS_SYSROOT)
set(CMAKE_SYSROOT ${VFP_MIPS_SYSROOT})

# Libraries, headers and CMake packages from the sysroot; programs (moc, the
# emulator, dbus-daemon) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_SYSROOT}/usr/lib/${_triplet}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)

# Target programs (gtest discovery, the tests themselves) run through qemu and
# the sysroot's loader; qemu's -L would remap "/" for the whole guest, and
# umockdev's device tree would no longer be found.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-mips64el ${CMAKE_SYSROOT}/usr/lib/${_triplet}/ld.so.1 --library-path ${CMAKE_SYSROOT}/usr/lib/${_triplet})

# Test processes get umockdev's preload through qemu, for the guest only.
set(VFP_TEST_PRELOAD_ENV "QEMU_SET_ENV=LD_PRELOAD=libumockdev-preload.so.0")
