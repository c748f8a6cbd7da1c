# cmake -DFILE=<file> -P write_checksum.cmake: writes the SHA-256 of the file's content (and
# nothing of its path) to <file>.sum.
file(SHA256 ${FILE} sum)
file(WRITE ${FILE}.sum "${sum}\n")
