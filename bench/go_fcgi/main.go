// A peer of the FastCGI benchmark: the benchmark page of cookie-report served
// by Go's net/http/fcgi, with the standard library alone.
//
// Started with a listening socket on descriptor 0 (spawn-fcgi), it answers
// each request with the body bench/floor_page.h builds: UNO read on every
// request, the five cookies found by the same plain scan (first pair of a name
// wins, names compared ignoring ASCII case, "+" and "%XX" decoded), values and
// the raw header escaped for HTML. net/http/fcgi writes the header block its
// own way (canonical names, a Date line); the body is the floor's, byte for
// byte. It serves kept connections and several requests at once, each in a
// goroutine.
package main

import (
	"bytes"
	"net/http"
	"net/http/fcgi"
	"os"
	"strings"
)

func putEscaped(b *bytes.Buffer, s string) {
	for i := 0; i < len(s); i++ {
		switch c := s[i]; c {
		case '&':
			b.WriteString("&amp;")
		case '<':
			b.WriteString("&lt;")
		case '>':
			b.WriteString("&gt;")
		case '"':
			b.WriteString("&quot;")
		case '\'':
			b.WriteString("&#39;")
		default:
			b.WriteByte(c)
		}
	}
}

func hex(c byte) byte {
	switch {
	case c >= '0' && c <= '9':
		return c - '0'
	case c >= 'a' && c <= 'f':
		return c - 'a' + 10
	case c >= 'A' && c <= 'F':
		return c - 'A' + 10
	}
	return 0
}

// putCookie writes the decoded, escaped value of the first cookie named name.
func putCookie(b *bytes.Buffer, hdr, name string) {
	p := hdr
	for p != "" {
		p = strings.TrimLeft(p, " ")
		eq := strings.IndexByte(p, '=')
		if eq < 0 {
			return
		}
		end := strings.IndexByte(p[eq:], ';')
		if end < 0 {
			end = len(p)
		} else {
			end += eq
		}
		if strings.EqualFold(p[:eq], name) && isASCII(p[:eq]) {
			var buf []byte
			v := p[eq+1 : end]
			for i := 0; i < len(v) && len(buf) < 256; i++ {
				switch {
				case v[i] == '+':
					buf = append(buf, ' ')
				case v[i] == '%' && i+2 < len(v):
					buf = append(buf, hex(v[i+1])*16+hex(v[i+2]))
					i += 2
				default:
					buf = append(buf, v[i])
				}
			}
			putEscaped(b, string(buf))
			return
		}
		if end == len(p) {
			return
		}
		p = p[end+1:]
	}
}

// isASCII keeps EqualFold to the floor's ASCII-only comparison.
func isASCII(s string) bool {
	for i := 0; i < len(s); i++ {
		if s[i] >= 0x80 {
			return false
		}
	}
	return true
}

var names = [...]string{"CONTADOR", "VISTAS", "fendur", "ASPSESSIONID", "HPID"}
var labels = [...]string{"CONTADOR: ", "VISITAS: ", "fendur: ", "SESION: ", "SESION: "}

func page(w http.ResponseWriter, r *http.Request) {
	hdr := r.Header.Get("Cookie")
	var b bytes.Buffer
	b.WriteString("\r\n<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n")
	if uno, err := os.ReadFile("UNO"); err == nil {
		b.Write(uno)
	}
	for i := range names {
		b.WriteString(labels[i])
		putCookie(&b, hdr, names[i])
		b.WriteString("<br>\r\n")
	}
	b.WriteString("*")
	putEscaped(&b, hdr)
	b.WriteString("*<br>\r\n</BODY></HTML>\r\n")
	h := w.Header()
	h.Set("Content-Type", "text/html")
	h.Set("Set-Cookie", "XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT")
	w.Write(b.Bytes())
}

func main() {
	// A nil listener: the socket on descriptor 0.
	if err := fcgi.Serve(nil, http.HandlerFunc(page)); err != nil {
		os.Stderr.WriteString("go_fcgi: " + err.Error() + "\n")
		os.Exit(1)
	}
}
