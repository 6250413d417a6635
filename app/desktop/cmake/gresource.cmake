# Writes the GResource description of the embedded interface: every file of
# WEB_DIR under "web/", and the shell script, all compressed.
#   cmake -DWEB_DIR=... -DOUT=... -P gresource.cmake
file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/sorvane/desktop\">\n")
foreach(f ${files})
  string(APPEND xml "    <file compressed=\"true\">web/${f}</file>\n")
endforeach()
string(APPEND xml "    <file compressed=\"true\">shell.js</file>\n  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
