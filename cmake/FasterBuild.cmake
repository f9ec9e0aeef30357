# Most of a build's time is the compiler reading Qt's headers again for every file: a
# file of ten lines that includes <QString> reads some 500 headers, and a test that
# includes <QtTest> reads all of QtCore. Two standard means cut it:
#
# - The Qt headers most files use are read once, into a precompiled header that the
#   targets share (REUSE_FROM): one for the libraries and programs, one for the tests.
#   GCC takes a precompiled header only where every macro defined when it was made is
#   defined the same way (more are fine, as long as the header does not look at them),
#   and ignores it with a warning (-Winvalid-pch) otherwise. Each is therefore made in a
#   target of its own that has only what all its users have: Qt Core's definitions (and
#   for the tests Qt Test's, whose test-data folders are the tests' own) and the
#   project's flags. The parts of QtTest that look at QT_GUI_LIB or QT_WIDGETS_LIB, which
#   differ between the tests, are left to each test. A larger header costs every file
#   that takes it (GCC goes through what it declares), so each holds what most of its
#   users include, not whole modules.
#   clang (the sanitized tree) refuses a header made with other macros than its own
#   target's outright, so there each target would need one of its own: it has the unity
#   builds only.
# - The libraries' small files are compiled a few at a time as one (UNITY_BUILD): they
#   read the same headers. (The programs, tests among them, are one file each: as part
#   of a unity file, their types in anonymous namespaces would warn.)
option(BELVORAN_FASTER_BUILD "Precompiled Qt headers and unity builds of the libraries" ON)

# belvoran_pch_owner(NAME LINKED HEADER…): a target that makes the precompiled HEADERs
# with what the target LINKED gives (a Qt module) and nothing else.
function(belvoran_pch_owner name linked)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    if(NOT EXISTS ${source})
        file(WRITE ${source} "// The target that makes the precompiled Qt headers.\n")
    endif()
    add_library(${name} STATIC ${source})
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    target_link_libraries(${name} PRIVATE ${linked})
    target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# Whether the precompiled headers are made (g++ only; the unity builds are BELVORAN_FASTER_BUILD's).
function(belvoran_precompiled_headers_available result)
    if(BELVORAN_FASTER_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set(${result} TRUE PARENT_SCOPE)
    else()
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The libraries' and programs' header (made in the top folder).
function(belvoran_make_qt_pch)
    belvoran_precompiled_headers_available(available)
    if(NOT available)
        return()
    endif()
    belvoran_pch_owner(belvoran_qt_pch Qt6::Core
        <QString> <QStringList> <QByteArray> <QList> <QObject> <QPointer> <QTimer> <QElapsedTimer>
        <QFile> <QFileInfo> <QDir> <QTemporaryDir> <QProcess> <QCoreApplication> <QRegularExpression>)
endfunction()

# The tests' header (made in the tests' folder: Qt Test's definitions name it).
function(belvoran_make_test_pch)
    belvoran_precompiled_headers_available(available)
    if(NOT available)
        return()
    endif()
    belvoran_pch_owner(belvoran_test_pch Qt6::Test
        <QtCore/QtCore> <QtTest/qttestglobal.h> <QtTest/qtestcase.h> <QtTest/qtestdata.h>
        <QtTest/qsignalspy.h> <QtTest/qtesteventloop.h> <QtTest/qbenchmark.h> <QtTest/qtestassert.h>)
endfunction()

# belvoran_uses_qt(RESULT TARGET): whether TARGET links Qt, itself or through a library.
function(belvoran_uses_qt result target)
    set(${result} FALSE PARENT_SCOPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(library IN LISTS libraries interface)
        if(library MATCHES "^Qt6::")
            set(${result} TRUE PARENT_SCOPE)
            return()
        endif()
        if(TARGET ${library})
            get_target_property(imported ${library} IMPORTED)
            if(NOT imported)
                belvoran_uses_qt(through ${library})
                if(through)
                    set(${result} TRUE PARENT_SCOPE)
                    return()
                endif()
            endif()
        endif()
    endforeach()
endfunction()

# belvoran_faster_build([DIRECTORY]), called once at the end: every library and program
# of the folder and those under it that uses Qt takes a precompiled header (the tests'
# folder's the tests' one), and the libraries are unity builds.
function(belvoran_faster_build)
    if(NOT BELVORAN_FASTER_BUILD)
        return()
    endif()
    set(directory ${ARGN})
    if(NOT directory)
        set(directory ${PROJECT_SOURCE_DIR})
    endif()
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^belvoran_(qt|test)_pch$")
            continue()
        endif()
        belvoran_uses_qt(qt ${target})
        if(NOT qt)
            continue()
        endif()
        get_target_property(linked ${target} LINK_LIBRARIES)
        if(TARGET belvoran_test_pch AND "Qt6::Test" IN_LIST linked
           AND directory STREQUAL "${PROJECT_SOURCE_DIR}/tests")
            target_precompile_headers(${target} REUSE_FROM belvoran_test_pch)
        elseif(TARGET belvoran_qt_pch)
            target_precompile_headers(${target} REUSE_FROM belvoran_qt_pch)
        endif()
        if(type STREQUAL "STATIC_LIBRARY")
            set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
        else()
            # What moc writes for a program is mostly nothing (a test includes its own
            # .moc), and would cost a second or two of going through the header all the same.
            get_target_property(binary_dir ${target} BINARY_DIR)
            set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
                                        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        belvoran_faster_build(${subdirectory})
    endforeach()
endfunction()
