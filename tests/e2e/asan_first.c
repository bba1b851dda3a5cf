/* Preloaded after the sanitizer runtime into a host that was not built with it. The runtime
   starts inside the first malloc, which in Ardour is a library constructor's bindtextdomain
   holding gettext's lock; looking this name up fails there and the runtime's dlerror() then
   takes the same lock and leaves it broken, so the host hangs. Found, nothing fails. */
char *swift_demangle(const char *name, unsigned long length, char *out, unsigned long *outLength,
                     unsigned flags)
{
    (void)name;
    (void)length;
    (void)out;
    (void)outLength;
    (void)flags;
    return 0;
}
