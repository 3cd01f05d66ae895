/* The translation calls GLib makes, answered with the text they are given: nothing in Quillfen's
   Windows build is translated. */
#ifndef QUILLFEN_LIBINTL_H
#define QUILLFEN_LIBINTL_H
#include <locale.h>
/* The C runtime on Windows has no such category; gettext's own header adds it the same way. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* As gettext declares them: the result is a format when the text given is one. */
char* gettext(const char* msgid) __attribute__((__format_arg__(1)));
char* dgettext(const char* domain, const char* msgid) __attribute__((__format_arg__(2)));
char* dcgettext(const char* domain, const char* msgid, int category) __attribute__((__format_arg__(2)));
char* ngettext(const char* msgid, const char* plural, unsigned long n)
    __attribute__((__format_arg__(1), __format_arg__(2)));
char* dngettext(const char* domain, const char* msgid, const char* plural, unsigned long n)
    __attribute__((__format_arg__(2), __format_arg__(3)));
char* dcngettext(const char* domain, const char* msgid, const char* plural, unsigned long n, int category)
    __attribute__((__format_arg__(2), __format_arg__(3)));
char* textdomain(const char* domain);
char* bindtextdomain(const char* domain, const char* dir);
char* bind_textdomain_codeset(const char* domain, const char* codeset);
#ifdef __cplusplus
}
#endif
#endif
