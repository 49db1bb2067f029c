// The GET /news peer of bench/run: the same job as the service's /news (one
// HTTPS fetch of the feed per request, RSS items into JSON), written as a
// plain Go standard-library service: net/http server and client with
// keep-alive, encoding/xml and encoding/json. bench/run runs it with
// GOMAXPROCS=1, next to the service, against the same feed stand-in.
//
//	gopeer -port 8090 -origin https://127.0.0.1:18443
//
// The trust store comes from SSL_CERT_FILE, as for the service.
package main

import (
	"encoding/json"
	"encoding/xml"
	"flag"
	"fmt"
	"log"
	"net/http"
	"time"
)

type item struct {
	Title   string `xml:"title" json:"title"`
	Link    string `xml:"link" json:"link"`
	PubDate string `xml:"pubDate" json:"pubDate"`
	GUID    string `xml:"guid" json:"guid"`
}

type feed struct {
	Channel struct {
		Items []item `xml:"item"`
	} `xml:"channel"`
}

var langs = map[string]bool{
	"en": true, "zh-CN": true, "zh-TW": true, "ko": true, "ja": true, "ru": true,
	"tr": true, "de": true, "es": true, "fr": true, "vi": true, "th": true,
	"id": true, "hi": true, "it": true, "pt": true,
}

func main() {
	port := flag.Int("port", 8090, "port on 127.0.0.1")
	origin := flag.String("origin", "https://127.0.0.1:18443", "feed origin")
	flag.Parse()

	// Keep-alive to the feed for every concurrent request, as the service
	// keeps its connections: the default keeps only two idle per host.
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.MaxIdleConnsPerHost = 256
	client := &http.Client{Transport: transport, Timeout: 5 * time.Second}

	http.HandleFunc("/status", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Write([]byte("{\"ok\":true}\n"))
	})
	http.HandleFunc("/news", func(w http.ResponseWriter, r *http.Request) {
		lang := r.URL.Query().Get("lang")
		if !langs[lang] {
			lang = "en"
		}
		req, err := http.NewRequestWithContext(r.Context(), "GET",
			*origin+"/feed/news-data?lang="+lang, nil)
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		resp, err := client.Do(req)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		defer resp.Body.Close()
		if resp.StatusCode != http.StatusOK {
			http.Error(w, "news feed returned "+resp.Status, http.StatusBadGateway)
			return
		}
		var doc feed
		if err := xml.NewDecoder(resp.Body).Decode(&doc); err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		items := doc.Channel.Items
		if items == nil {
			items = []item{}
		}
		w.Header().Set("Content-Type", "application/json")
		if err := json.NewEncoder(w).Encode(items); err != nil {
			log.Printf("writeJSON: %v", err)
		}
	})
	addr := fmt.Sprintf("127.0.0.1:%d", *port)
	log.Printf("gopeer: listening on %s", addr)
	log.Fatal(http.ListenAndServe(addr, nil))
}
