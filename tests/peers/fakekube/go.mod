// The fake API server: its port forward is the SPDY test server's handler, its copy pods run in the pod sandbox.
module orvane/peers/fakekube

go 1.22

require (
	orvane/peers/podsandbox v0.0.0
	orvane/peers/spdyserver v0.0.0
)

require github.com/moby/spdystream v0.5.0 // indirect

replace (
	orvane/peers/podsandbox => ../podsandbox
	orvane/peers/spdyserver => ../spdyserver
)
