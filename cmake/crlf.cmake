# Copies the text file FROM to TO with CR LF line ends, for the Windows zip:
# Notepad before Windows 10 1809 shows a file of LF line ends on one line.
# A line that ends in CR LF already keeps it, so TO may be FROM itself.
#
#   cmake -DFROM=README.md -DTO=crlf/README.md -P crlf.cmake
file(READ "${FROM}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TO}" "${text}")
