/* The page both floors write (bench/floor.c, bench/fastcgi_floor.c): the
 * benchmark page of cookie-report, built into one static buffer.
 *
 * page_build copies the file UNO, finds the five cookies the page shows with a
 * plain scan of the cookie header (first pair of a name wins, names compared
 * ignoring ASCII case, "+" and "%XX" decoded), escapes the values and the raw
 * header for HTML: no heap, no tables, no failure handling. It handles only
 * what the benchmark requests need; it is no general cookie decoder. */
#ifndef BENCH_FLOOR_PAGE_H
#define BENCH_FLOOR_PAGE_H

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#define OUT_MAX (1u << 20)

static char out[OUT_MAX];
static size_t len;

static void put(const char *s, size_t n) {
    if (len + n > OUT_MAX) _exit(1); /* larger than any benchmark request */
    memcpy(out + len, s, n);
    len += n;
}

static void puts_(const char *s) { put(s, strlen(s)); }

/* One byte, stored: a memcpy of one byte is a call under _FORTIFY_SOURCE. */
static void put_byte(char c) {
    if (len == OUT_MAX) _exit(1);
    out[len++] = c;
}

static void put_escaped(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (s[i]) {
            case '&':
                puts_("&amp;");
                break;
            case '<':
                puts_("&lt;");
                break;
            case '>':
                puts_("&gt;");
                break;
            case '"':
                puts_("&quot;");
                break;
            case '\'':
                puts_("&#39;");
                break;
            default:
                put_byte(s[i]);
        }
    }
}

static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* Writes the decoded, escaped value of the first cookie named `name`. */
static void put_cookie(const char *hdr, const char *name) {
    size_t nlen = strlen(name);
    const char *p = hdr;
    while (*p) {
        while (*p == ' ') ++p;
        const char *eq = strchr(p, '=');
        if (!eq) return;
        const char *end = strchr(eq, ';');
        if (!end) end = eq + strlen(eq);
        size_t i = 0;
        if ((size_t)(eq - p) == nlen) {
            while (i < nlen && upper((unsigned char)p[i]) == upper((unsigned char)name[i])) ++i;
        }
        if (i == nlen && i == (size_t)(eq - p)) {
            char buf[256];
            size_t k = 0;
            for (const char *v = eq + 1; v < end && k < sizeof buf; ++v) {
                if (*v == '+') {
                    buf[k++] = ' ';
                } else if (*v == '%' && v + 2 < end) {
                    buf[k++] = (char)(hex(v[1]) * 16 + hex(v[2]));
                    v += 2;
                } else {
                    buf[k++] = *v;
                }
            }
            put_escaped(buf, k);
            return;
        }
        p = *end ? end + 1 : end;
    }
}

/* Builds the whole response for the cookie header `hdr` in out[0, len). */
static void page_build(const char *hdr) {
    len = 0;
    puts_(
        "Status: 200 OK\r\nContent-type: text/html\r\n"
        "SET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT\r\n\r\n\r\n"
        "<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n");
    int fd = open("UNO", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while ((n = read(fd, out + len, OUT_MAX - len)) > 0) len += (size_t)n;
        close(fd);
    }
    if (!hdr) hdr = "";
    static const char *const names[] = {"CONTADOR", "VISTAS", "fendur", "ASPSESSIONID", "HPID"};
    static const char *const labels[] = {"CONTADOR: ", "VISITAS: ", "fendur: ", "SESION: ", "SESION: "};
    for (int i = 0; i < 5; ++i) {
        puts_(labels[i]);
        put_cookie(hdr, names[i]);
        puts_("<br>\r\n");
    }
    puts_("*");
    put_escaped(hdr, strlen(hdr));
    puts_("*<br>\r\n</BODY></HTML>\r\n");
}

#endif
