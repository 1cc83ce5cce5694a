# Build helpers for CorvaGate's modules, tests and programs.

# The folder under which a module's headers are included: its path from the repository root, without
# the leading "shared/" ("platform/base", "foundation", "rules/rule-dsl", "CorvaGateAgent").
function(_corvagate_module_name out)
  file(RELATIVE_PATH module ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(module MATCHES "^shared/(.+)$")
    set(module ${CMAKE_MATCH_1})
  endif()
  set(${out} ${module} PARENT_SCOPE)
endfunction()

# An include root that holds only this module, as "<root>/<module>" -> the module's folder, so that
# "<module>/<File>.hpp" resolves for the targets that link the module and for no other.
function(_corvagate_module_include_root out)
  _corvagate_module_name(module)
  string(MAKE_C_IDENTIFIER ${module} id)
  set(root ${PROJECT_BINARY_DIR}/module-include/${id})
  get_filename_component(parent ${root}/${module} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${module})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${module} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# corvagate_library(<target> SOURCES <files...> [DEPS <targets...>])
#   One module: a static library whose headers are included as "<module>/<File>.hpp". It sees its own
#   headers and those of the modules in DEPS (and of what they link), nothing else.
function(corvagate_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  _corvagate_module_include_root(root)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC corvagate_options ${ARG_DEPS})
endfunction()

# corvagate_tests(<target> SOURCES <files...> [DEPS <targets...>] [THREADS] [PROGRAMS] [PROCESSES] [FIXTURES])
#   A GoogleTest executable registered with CTest, test by test. THREADS marks tests that start
#   threads: the ThreadSanitizer build (CORVAGATE_THREADED_TESTS_ONLY) builds and runs only those,
#   through the target corvagate_threaded_tests. PROGRAMS marks tests that start programs of ours
#   (found through builtProgram, testing/ProgramUnderTest.hpp): they carry the CTest label
#   "program", by which the test command runs them again against the development build's programs.
#   PROCESSES marks tests that read the machine's processes (/proc, the kernel's process events),
#   unless they start programs of ours: they carry the CTest label "processes", by which the test
#   command runs them again in a pid namespace whose low pids are all taken
#   (scripts/test-in-busy-pid-namespace.sh).
#   FIXTURES marks tests that read files beside their sources, through CORVAGATE_SOURCE_DIR. Only they
#   get it: a path in a definition differs in every clone, and ccache compiles each file it reaches
#   again in a fresh clone (base_dir rewrites paths it finds as arguments, never inside a definition).
function(corvagate_tests target)
  if(NOT CORVAGATE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADS;PROGRAMS;PROCESSES;FIXTURES" "" "SOURCES;DEPS" ${ARGN})
  if(CORVAGATE_THREADED_TESTS_ONLY AND NOT ARG_THREADS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE corvagate_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_FIXTURES)
    target_compile_definitions(${target} PRIVATE CORVAGATE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(CORVAGATE_UNITY_TESTS)
    # Each batch of files is one translation unit: names at file scope must differ between the files
    # of one test program, anonymous namespace or not.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    # Grouped files lend each other their includes, so a file that misses one still builds here and
    # breaks the first build without the grouping. Each file is also checked alone, parse only
    # (target corvagate_test_files_alone, which the test command builds).
    if(NOT CORVAGATE_THREADED_TESTS_ONLY)
      add_library(${target}_file_alone OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
      target_link_libraries(${target}_file_alone PRIVATE corvagate_options ${ARG_DEPS} GTest::gmock GTest::gtest)
      # The test program's own definitions and include folders, also those set after this call.
      target_compile_definitions(${target}_file_alone PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
      target_include_directories(${target}_file_alone PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
      target_compile_options(${target}_file_alone PRIVATE -fsyntax-only)
      if(NOT TARGET corvagate_test_files_alone)
        add_custom_target(corvagate_test_files_alone)
      endif()
      add_dependencies(corvagate_test_files_alone ${target}_file_alone)
    endif()
  endif()
  set(labels)
  if(ARG_PROGRAMS)
    set(labels LABELS program)
  elseif(ARG_PROCESSES)
    set(labels LABELS processes)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${labels})
  if(ARG_THREADS)
    if(NOT TARGET corvagate_threaded_tests)
      add_custom_target(corvagate_threaded_tests)
    endif()
    add_dependencies(corvagate_threaded_tests ${target})
  endif()
endfunction()

# corvagate_program(<target> OUTPUT_NAME <name> SOURCES <files...> [DEPS <targets...>])
#   Optimised builds of programs are hardened (the observer and the filter run as root).
function(corvagate_program target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE corvagate_options ${ARG_DEPS})
  if(CORVAGATE_HARDEN)
    target_link_options(${target} PRIVATE "$<${_corvagate_optimised}:-pie;-Wl,-z,relro,-z,now>")
  endif()
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  # An optimised build with tests (the dev preset) proves the hardening reached the binary.
  if(CORVAGATE_HARDEN AND CORVAGATE_BUILD_TESTS AND NOT CORVAGATE_THREADED_TESTS_ONLY AND
     CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_test(NAME Build.ProgramIsHardened.${target}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/checks/ProgramIsHardened.sh $<TARGET_FILE:${target}>)
  endif()
endfunction()

# corvagate_fuzzer(<target> SOURCES <files...> CORPUS <folder> [DEPS <targets...>])
#   A libFuzzer target (LLVMFuzzerTestOneInput) over the seed inputs in CORPUS, which also keeps every
#   input that once crashed it. With the fuzz preset it is a fuzzer (`scripts/fuzz.sh` runs them all);
#   in test builds the same code replays the corpus as a test, so a fixed crash stays fixed.
function(corvagate_fuzzer target)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  if(CORVAGATE_BUILD_FUZZERS)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE corvagate_options ${ARG_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(corvagate_fuzzers ${target})
    set_property(GLOBAL APPEND PROPERTY CORVAGATE_FUZZERS "${target}=${corpus}")
  elseif(CORVAGATE_BUILD_TESTS AND NOT CORVAGATE_THREADED_TESTS_ONLY)
    add_executable(${target}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    target_link_libraries(${target}_replay PRIVATE corvagate_options ${ARG_DEPS})
    add_test(NAME Fuzz.${target} COMMAND ${target}_replay ${corpus})
  endif()
endfunction()

# corvagate_bpf_skeleton(<library> <program> <skeleton name> [FLAGS <flags...>] [DEPENDS <headers...>])
#   A kernel program of <library>'s folder: <program>.bpf.c, compiled for BPF by clang, then embedded
#   in the libbpf skeleton header <program>.skel.h that bpftool generates from the object; the library
#   is built after it and includes it as a system header (generated code: its warnings are not ours).
#   DEPENDS names the headers it includes, a path from the repository root where they lie in another
#   folder.
function(corvagate_bpf_skeleton library program skeleton_name)
  cmake_parse_arguments(ARG "" "" "FLAGS;DEPENDS" ${ARGN})
  find_program(CORVAGATE_CLANG clang REQUIRED)
  find_program(CORVAGATE_BPFTOOL bpftool PATHS /usr/sbin /sbin REQUIRED)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    set(arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  else()
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(bpf_dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  set(object ${bpf_dir}/${program}.bpf.o)
  set(skeleton ${bpf_dir}/${program}.skel.h)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bpf_dir}
    COMMAND ${CORVAGATE_CLANG} -g -O2 -target bpf ${ARG_FLAGS} -D__TARGET_ARCH_${arch}
            -I${PROJECT_SOURCE_DIR} -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
            -c ${CMAKE_CURRENT_SOURCE_DIR}/${program}.bpf.c -o ${object}
    DEPENDS ${program}.bpf.c ${ARG_DEPENDS}
    COMMENT "Compiling the kernel program ${program} for BPF"
    VERBATIM)
  add_custom_command(
    OUTPUT ${skeleton}
    COMMAND ${CORVAGATE_BPFTOOL} gen skeleton ${object} name ${skeleton_name} > ${skeleton}
    DEPENDS ${object}
    COMMENT "Generating the libbpf skeleton of ${program}")
  add_custom_target(corvagate_${skeleton_name}_skeleton DEPENDS ${skeleton})
  add_dependencies(${library} corvagate_${skeleton_name}_skeleton)
  target_include_directories(${library} SYSTEM PRIVATE ${bpf_dir})
endfunction()
