# Warnings, hardening and sanitizers, the same for every target.

add_compile_options(
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wold-style-cast -Wformat=2
  -Wnon-virtual-dtor -Wimplicit-fallthrough -Wundef
  # Leaving a member out of a designated initialiser is how we ask for its default.
  -Wno-missing-field-initializers)

# Images are larger than 2 GiB on 32-bit devices too.
add_compile_definitions(_FILE_OFFSET_BITS=64)

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
add_link_options(LINKER:-z,relro,-z,now,-z,noexecstack)

# A program loads only the libraries that it calls, which is what keeps the hooks small.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--as-needed,--gc-sections)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
else()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
