// Linked into the program and every test program of a sanitized build as an
// object of its own, so LeakSanitizer sees it whatever else gets linked.
//
// What system libraries keep for the life of the process is theirs, not a
// leak of ours: Qt's font set-up leaves fontconfig's caches, and libdbus keeps
// the read buffer of Qt's D-Bus thread, as nothing calls dbus_shutdown().
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
