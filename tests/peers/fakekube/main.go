// fakekube is a small Kubernetes API server for the tool's tests: HTTPS with a test CA, bearer-token,
// basic and client-certificate authentication, in-memory ingresses, pods and config maps seeded from a
// JSON file, the API server's Status objects for failures, scripted faults, and a JSON-lines log of
// every request. It prints "LISTENING host:port" on standard output once it accepts connections.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"syscall"

	"orvane/peers/podsandbox"
)

var clientPool *x509.CertPool

func main() {
	podsandbox.Init() // when started again as a copy pod's container, becomes it
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	certFile := flag.String("cert", "", "server certificate (PEM)")
	keyFile := flag.String("key", "", "server key (PEM)")
	clientCA := flag.String("client-ca", "", "CA that signs accepted client certificates (PEM)")
	configFile := flag.String("config", "", "JSON file: credentials, seed objects, faults")
	logFile := flag.String("log", "", "JSON-lines file that records every request")
	plain := flag.Bool("plain-http", false, "serve plain HTTP instead of HTTPS")
	flag.Parse()

	cfg, err := loadConfig(*configFile)
	if err != nil {
		log.Fatalf("config: %v", err)
	}
	store := newStore(cfg)
	var rlog *requestLog
	if *logFile != "" {
		rlog, err = openRequestLog(*logFile)
		if err != nil {
			log.Fatalf("log: %v", err)
		}
	}
	var runner *podRunner
	if cfg.PodRunner != nil {
		runner = newPodRunner(cfg.PodRunner, store)
		for _, o := range cfg.Pods {
			ns, name := metaOf(o)
			runner.podCreated(ns, name, o)
		}
		signals := make(chan os.Signal, 1)
		signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT)
		go func() {
			<-signals
			runner.stopAll()
			os.Exit(0)
		}()
	}
	srv := newServer(cfg, store, rlog, runner)

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	httpServer := &http.Server{Handler: srv, ErrorLog: log.New(ioutil.Discard, "", 0)}
	if !*plain {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatalf("server certificate: %v", err)
		}
		tlsConfig := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}}
		if *clientCA != "" {
			pem, err := ioutil.ReadFile(*clientCA)
			if err != nil {
				log.Fatalf("client CA: %v", err)
			}
			pool := x509.NewCertPool()
			if !pool.AppendCertsFromPEM(pem) {
				log.Fatalf("client CA: no certificate in %s", *clientCA)
			}
			// As the API server does: any client certificate is accepted in the handshake and
			// verified by the authenticator, so a foreign one gets 401 Unauthorized.
			tlsConfig.ClientAuth = tls.RequestClientCert
			clientPool = pool
		}
		httpServer.TLSConfig = tlsConfig
		ln = tls.NewListener(ln, tlsConfig)
	}
	fmt.Printf("LISTENING %s\n", ln.Addr().String())
	os.Stdout.Sync()
	if err := httpServer.Serve(ln); err != nil {
		log.Fatalf("serve: %v", err)
	}
}
