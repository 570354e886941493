# Keeps a record of what `cmake --install` put down, for tools/uninstall.sh.
# The install manifest names the files only, so a removal from it left the
# directories the install had made, share/doc/texsnip among them; and CPack
# writes that manifest over with the paths of its own staging tree. The
# record names the prefix, every file, and each directory that did not
# exist before, and a package build leaves it alone.
#
# The install script includes this file and calls texsnip_record_begin
# before the first file goes in and texsnip_record_end after the last.

# Notes in texsnip_new_directories which of the install's destinations, and
# of their parents, do not exist yet. A destination is relative to the
# prefix, or absolute.
function(texsnip_record_begin)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  cmake_path(NORMAL_PATH root)
  string(REGEX REPLACE "(.)/+$" "\\1" root "${root}")
  set(new)
  foreach(destination IN LISTS ARGN)
    if(IS_ABSOLUTE "${destination}")
      set(path "$ENV{DESTDIR}${destination}")
    else()
      set(path "${root}/${destination}")
    endif()
    cmake_path(NORMAL_PATH path)
    string(REGEX REPLACE "(.)/+$" "\\1" path "${path}")
    while(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      list(APPEND new "${path}")
      cmake_path(GET path PARENT_PATH parent)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
    endwhile()
  endforeach()
  set(texsnip_install_root "${root}" PARENT_SCOPE)
  set(texsnip_new_directories "${new}" PARENT_SCOPE)
endfunction()

# Writes RECORD from the files installed and the directories noted. A
# second install into the same prefix keeps the directories the first one
# made; an install into CPack's staging tree under BUILD_DIR writes nothing.
function(texsnip_record_end record build_dir)
  string(FIND "${texsnip_install_root}/" "${build_dir}/_CPack_Packages/" staging)
  if(staging EQUAL 0)
    return()
  endif()
  set(directories ${texsnip_new_directories})
  if(EXISTS "${record}")
    file(STRINGS "${record}" old)
    list(FIND old "prefix ${texsnip_install_root}" same_prefix)
    if(same_prefix GREATER_EQUAL 0)
      foreach(line IN LISTS old)
        if(line MATCHES "^directory (.+)$")
          if(IS_DIRECTORY "${CMAKE_MATCH_1}")
            list(APPEND directories "${CMAKE_MATCH_1}")
          endif()
        endif()
      endforeach()
    endif()
  endif()
  list(REMOVE_DUPLICATES directories)
  set(text "prefix ${texsnip_install_root}\n")
  # The manifest's paths leave out DESTDIR; the record's are where the
  # files are.
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND text "file $ENV{DESTDIR}${file}\n")
  endforeach()
  foreach(directory IN LISTS directories)
    string(APPEND text "directory ${directory}\n")
  endforeach()
  file(WRITE "${record}" "${text}")
endfunction()
