// Answers requests as Go's net/http ServeContent does, for the comparison in
// servecontent_test.cpp: the content is the file named first, its ETag and
// modification time (seconds since 1970) the next arguments. Each line of
// standard input is a request: the method, then "Name: value" header lines,
// separated by tabs. Each answer is one line: the status, then the ETag,
// Last-Modified, Content-Length, Content-Range and Accept-Ranges fields
// ("-" for one not sent), separated by tabs.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"net/http"
	"net/http/httptest"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: servecontent FILE ETAG MODTIME < requests")
		os.Exit(2)
	}
	content, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	secs, err := strconv.ParseInt(os.Args[3], 10, 64)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	modtime := time.Unix(secs, 0)
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.Split(in.Text(), "\t")
		r := httptest.NewRequest(parts[0], "/page", nil)
		for _, h := range parts[1:] {
			name, value, _ := strings.Cut(h, ": ")
			r.Header.Add(name, value)
		}
		w := httptest.NewRecorder()
		w.Header().Set("ETag", os.Args[2])
		http.ServeContent(w, r, "page.html", modtime, bytes.NewReader(content))
		field := func(name string) string {
			if v, ok := w.Header()[name]; ok {
				return v[0]
			}
			return "-"
		}
		fmt.Fprintf(out, "%d\t%s\t%s\t%s\t%s\t%s\n", w.Code, field("Etag"), field("Last-Modified"),
			field("Content-Length"), field("Content-Range"), field("Accept-Ranges"))
	}
}
