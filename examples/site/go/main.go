// The sign-up site of examples/site written with Go's standard library alone:
// net/http/cgi when started as a CGI, net/http/fcgi when descriptor 0 is a
// listening socket. It gives the same answers as the library's version.
package main

import (
	"bytes"
	"compress/gzip"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"html"
	"io"
	"net/http"
	"net/http/cgi"
	"net/http/fcgi"
	"net/url"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

var topics = []string{"news", "events", "offers"}

// escape is the library's HTMLESCAPE (html.EscapeString writes &#34; for a quote).
var escape = strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;", `"`, "&quot;", "'", "&#39;")
var uploads string

// page holds a response until it is complete, as the library does, so that
// it can be compressed and revalidated.
type page struct {
	status int
	header http.Header
	body   bytes.Buffer
}

func (p *page) send(lines ...string) {
	for _, l := range lines {
		p.body.WriteString(l + "\r\n")
	}
}

func entryID(name string, content []byte) string {
	h := uint64(14695981039346656037)
	for _, c := range append([]byte(name+"\n"), content...) {
		h = (h ^ uint64(c)) * 1099511628211
	}
	return fmt.Sprintf("%016x", h)
}

func wantsJSON(r *http.Request, p *page) bool {
	p.header.Add("Vary", "Accept")
	a := r.Header.Get("Accept")
	return weight(a, "application/json") > weight(a, "text/html")
}

// weight is the q of the narrowest range of `accept` that matches `typ`.
func weight(accept, typ string) float64 {
	if strings.TrimSpace(accept) == "" {
		return 1
	}
	best, level := 0.0, -1
	major := strings.Split(typ, "/")[0]
	for _, member := range strings.Split(accept, ",") {
		parts := strings.Split(member, ";")
		rng, q := strings.ToLower(strings.TrimSpace(parts[0])), 1.0
		for _, p := range parts[1:] {
			if kv := strings.SplitN(strings.TrimSpace(p), "=", 2); len(kv) == 2 && kv[0] == "q" {
				q, _ = strconv.ParseFloat(kv[1], 64)
			}
		}
		if l, ok := map[string]int{typ: 2, major + "/*": 1, "*/*": 0}[rng]; ok && l > level {
			best, level = q, l
		}
	}
	return best
}

func formPage(p *page) {
	p.header.Set("Cache-Control", "no-cache")
	p.send(`<!doctype html><html><head><meta charset="utf-8"><title>Sign up</title>`,
		`<style>body{font:16px/1.5 sans-serif;max-width:40em;margin:2em auto;padding:0 1em;color:#222}`+
			`label{display:block;margin:.5em 0}input[type=text],input[type=email]{width:100%;padding:.3em}`+
			`fieldset{border:1px solid #ccc;padding:.5em 1em}button{padding:.4em 1.2em}</style></head><body>`,
		`<h1>Sign up for the newsletter</h1>`,
		`<p>Tell us who you are and what you want to hear about. A photo is welcome but not needed.</p>`,
		`<form method="post" enctype="multipart/form-data">`,
		`<label>Name <input type="text" name="name" id="name" maxlength="40"></label>`,
		`<label>Email <input type="email" name="email" id="email"></label>`,
		`<label>Age <input type="text" name="age" id="age" inputmode="numeric"></label>`,
		`<fieldset><legend>Topics</legend>`)
	for _, t := range topics {
		p.send(`<label><input type="checkbox" name="topics" value="` + t + `" id="topic-` + t + `"> ` + t + `</label>`)
	}
	p.send(`</fieldset>`, `<label>Photo <input type="file" name="photo" id="photo"></label>`,
		`<label><input type="checkbox" name="agree" value="yes" id="agree"> I agree to the terms</label>`,
		`<button type="submit" id="send">Send</button></form></body></html>`)
}

func checkForm(r *http.Request) []string {
	var errors []string
	if name := r.FormValue("name"); name == "" || len(name) > 40 {
		errors = append(errors, "name: give 1 to 40 characters")
	}
	if !strings.Contains(r.FormValue("email"), "@") {
		errors = append(errors, "email: not an address")
	}
	age, err := strconv.ParseInt(strings.Trim(r.FormValue("age"), " \t"), 10, 64)
	if err != nil || age < 13 || age > 120 {
		errors = append(errors, "age: a whole number from 13 to 120")
	}
	if len(r.Form["topics"]) == 0 {
		errors = append(errors, "topics: choose at least one")
	}
	for _, t := range r.Form["topics"] {
		if t != "news" && t != "events" && t != "offers" {
			errors = append(errors, "topics: unknown topic")
		}
	}
	if _, ok := r.Form["agree"]; !ok {
		errors = append(errors, "agree: the terms must be accepted")
	}
	return errors
}

func answerErrors(r *http.Request, p *page, errors []string) {
	p.status = 422
	if wantsJSON(r, p) {
		p.header.Set("Content-Type", "application/json; charset=utf-8")
		list, _ := json.Marshal(errors)
		p.send(`{"errors":` + string(list) + `}`)
		return
	}
	p.send(`<!doctype html><html><head><meta charset="utf-8"><title>Sign up</title></head><body><ul id="errors">`)
	for _, e := range errors {
		p.send("<li>" + html.EscapeString(e) + "</li>")
	}
	p.send(`</ul><p><a href="./">Back to the form</a></p></body></html>`)
}

func signUp(r *http.Request, p *page) {
	r.ParseMultipartForm(1 << 20)
	if errors := checkForm(r); len(errors) > 0 {
		answerErrors(r, p, errors)
		return
	}
	var photo []byte
	photoName := ""
	if r.MultipartForm != nil && len(r.MultipartForm.File["photo"]) > 0 {
		photoName = r.MultipartForm.File["photo"][0].Filename
		f, _ := r.MultipartForm.File["photo"][0].Open()
		var b bytes.Buffer
		b.ReadFrom(f)
		photo = b.Bytes()
	}
	id := entryID(r.FormValue("name"), photo)
	if len(photo) > 0 && os.WriteFile(filepath.Join(uploads, id), photo, 0644) != nil {
		p.status = 500
		p.send("<p>The photo could not be stored.</p>")
		return
	}
	// The library's order of attributes (Go's http.Cookie writes HttpOnly before Secure).
	p.header.Add("Set-Cookie", "sid="+id+"; Path=/; Max-Age=86400; Secure; HttpOnly; SameSite=Lax")
	script, _ := scriptAndPath(r)
	// The page after the redirect shows what was sent: the topics, the photo's name and size.
	to := script + "/done?topics=" + strings.Join(r.Form["topics"], ",")
	if len(photo) > 0 {
		to += "&photo=" + strings.ReplaceAll(url.QueryEscape(photoName), "+", "%20") + "&bytes=" + strconv.Itoa(len(photo))
	}
	p.header.Set("Location", to)
	p.status = 303
}

func donePage(r *http.Request, p *page) {
	p.header.Set("Cache-Control", "no-cache")
	c, err := r.Cookie("sid")
	signed := err == nil && c.Value != ""
	if wantsJSON(r, p) {
		p.header.Set("Content-Type", "application/json; charset=utf-8")
		p.send(`{"signed_up":` + strconv.FormatBool(signed) + `}`)
		return
	} else if signed {
		p.send("<p>Thank you for signing up.</p>")
	} else {
		p.send("<p>You have not signed up yet.</p>")
	}
	if t := r.FormValue("topics"); t != "" {
		p.send(`<p>Topics: <span id="topics">` + escape.Replace(t) + `</span></p>`)
	}
	if f := r.FormValue("photo"); f != "" {
		p.send(`<p>Photo: <span id="photo">` + escape.Replace(f) + `</span>, <span id="bytes">` +
			escape.Replace(r.FormValue("bytes")) + `</span> bytes</p>`)
	}
}

// scriptAndPath are SCRIPT_NAME and PATH_INFO. net/http/fcgi keeps neither:
// under FastCGI they come from the URL, split after the program's file name.
func scriptAndPath(r *http.Request) (string, string) {
	if os.Getenv("REQUEST_METHOD") != "" {
		return os.Getenv("SCRIPT_NAME"), os.Getenv("PATH_INFO")
	}
	base := "/" + filepath.Base(fcgi.ProcessEnv(r)["SCRIPT_FILENAME"])
	if i := strings.Index(r.URL.Path+"/", base+"/"); i >= 0 {
		return r.URL.Path[:i+len(base)], r.URL.Path[i+len(base):]
	}
	return r.URL.Path, ""
}

// acceptsGzip: Accept-Encoding names gzip or * with a weight above 0.
func acceptsGzip(r *http.Request) bool {
	for _, member := range strings.Split(r.Header.Get("Accept-Encoding"), ",") {
		parts := strings.Split(member, ";")
		if name := strings.ToLower(strings.TrimSpace(parts[0])); name == "gzip" || name == "*" {
			return len(parts) < 2 || strings.TrimSpace(parts[1]) != "q=0"
		}
	}
	return false
}

func allowed(r *http.Request, p *page, allow string) bool {
	for _, m := range strings.Split(allow, ", ") {
		if r.Method == m {
			return true
		}
	}
	p.status = 405
	p.header.Set("Allow", allow)
	p.plain("Method Not Allowed\n")
	return false
}

// plain makes the page Go's own error text, as ServeMux and http.Error write it.
func (p *page) plain(text string) {
	p.header.Set("Content-Type", "text/plain; charset=utf-8")
	p.header.Set("X-Content-Type-Options", "nosniff")
	p.body.WriteString(text)
}

// crossOrigin is Go 1.25's CrossOriginProtection.Check, which this Go lacks:
// the reason an unsafe request is cross-origin, or "".
func crossOrigin(r *http.Request) string {
	switch r.Method {
	case "GET", "HEAD", "OPTIONS":
		return ""
	}
	switch r.Header.Get("Sec-Fetch-Site") {
	case "":
	case "same-origin", "none":
		return ""
	default:
		return "cross-origin request detected from Sec-Fetch-Site header"
	}
	origin := r.Header.Get("Origin")
	if origin == "" {
		return ""
	}
	if o, err := url.Parse(origin); err == nil && o.Host == r.Host {
		return ""
	}
	return "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not match Host"
}

func handle(w http.ResponseWriter, r *http.Request) {
	if r.ContentLength > 1<<20 {
		// Read the body first: fcgiwrap and nginx send all of it before they
		// take the answer (a CGI gone before got 502, a FastCGI answer hung).
		io.CopyN(io.Discard, r.Body, 16<<20)
		w.Header().Set("Content-Type", "text/html")
		w.WriteHeader(413)
		fmt.Fprint(w, "<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD><BODY>"+
			"The request is larger than this program accepts.</BODY></HTML>\r\n")
		return
	}
	if reason := crossOrigin(r); reason != "" {
		http.Error(w, reason, 403)
		return
	}
	p := &page{status: 200, header: http.Header{"Content-Type": {"text/html; charset=utf-8"}}}
	validate := false
	_, path := scriptAndPath(r)
	switch path {
	case "", "/":
		if allowed(r, p, "GET, HEAD, POST") {
			if r.Method == "POST" {
				signUp(r, p)
			} else {
				validate = true
				formPage(p)
			}
		}
	case "/done":
		if allowed(r, p, "GET, HEAD") {
			validate = true
			donePage(r, p)
		}
	default:
		p.status = 404
		p.plain("404 page not found\n")
	}
	finish(w, r, p, validate)
}

// finish compresses the page with gzip when the client takes it and it is
// 1 KiB or more, tags it, and answers 304 when the client holds it.
func finish(w http.ResponseWriter, r *http.Request, p *page, validate bool) {
	p.header.Add("Vary", "Accept-Encoding")
	body, etag := p.body.Bytes(), ""
	if validate {
		etag = digest(body)
	}
	if acceptsGzip(r) && len(body) >= 1024 && p.status != 304 && r.Method != "HEAD" {
		var z bytes.Buffer
		gz := gzip.NewWriter(&z)
		gz.Write(body)
		gz.Close()
		body = z.Bytes()
		p.header.Set("Content-Encoding", "gzip")
		if etag != "" {
			etag += "-gz"
		}
	}
	for k, v := range p.header {
		w.Header()[k] = v
	}
	if etag != "" {
		w.Header().Set("ETag", `"`+etag+`"`)
		if inm := r.Header.Get("If-None-Match"); inm != "" && strings.Contains(inm, strings.TrimSuffix(etag, "-gz")) {
			for k := range w.Header() {
				if strings.HasPrefix(k, "Content-") {
					w.Header().Del(k)
				}
			}
			w.WriteHeader(304)
			return
		}
	}
	w.WriteHeader(p.status)
	w.Write(body)
}

// digest is the library's ETag of a body, so that both give the same tags:
// two lanes of a multiply-and-shift hash over 8-byte little-endian words (the
// last one zero-padded and marked), the length in the seed, a final mix each.
func digest(body []byte) string {
	a, b := uint64(0x9E3779B97F4A7C15)^uint64(len(body)), uint64(0xC2B2AE3D27D4EB4F)+uint64(len(body))
	fold := func(w uint64) {
		a = (a ^ w) * 0xFF51AFD7ED558CCD
		a ^= a >> 29
		b = (b ^ w) * 0xC4CEB9FE1A85EC53
		b ^= b >> 31
	}
	i := 0
	for ; i+8 <= len(body); i += 8 {
		fold(binary.LittleEndian.Uint64(body[i:]))
	}
	if i < len(body) {
		var last [8]byte
		copy(last[:], body[i:])
		fold(binary.LittleEndian.Uint64(last[:]) ^ 1<<63)
	}
	out := ""
	for _, h := range []uint64{a, b} {
		h ^= h >> 33
		h *= 0xFF51AFD7ED558CCD
		h ^= h >> 33
		out += fmt.Sprintf("%016x", h)
	}
	return out
}

func main() {
	dir := os.Getenv("SITE_UPLOADS")
	if dir == "" {
		dir = "uploads"
	}
	uploads, _ = filepath.Abs(dir)
	os.MkdirAll(uploads, 0755)
	if os.Getenv("REQUEST_METHOD") != "" {
		cgi.Serve(http.HandlerFunc(handle))
	} else {
		fcgi.Serve(nil, http.HandlerFunc(handle))
	}
}
