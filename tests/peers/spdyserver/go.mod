// The SPDY port-forward test server and its handler package (portforward), which the fake API server shares.
module orvane/peers/spdyserver

go 1.22

require github.com/moby/spdystream v0.5.0
