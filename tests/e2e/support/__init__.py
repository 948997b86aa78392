"""The one support package of the end-to-end tests (tests/e2e/{fake,real,local}) and the benchmarks (bench/).

core: where the source, the build and the tool are, runs of the tool, the test PKI, free ports, loopback test
servers. gopeers: the one builder of the Go test peers. kubefake / kubereal: the fake API server and the real
control plane. ipfs_fake / ipfs_node / ipfs_workspace: the fake and the real IPFS node, the tool's workspace.
portforward: the SPDY test server and kubectl port-forward. pvc: the copy pod's image and the pvc rsync fixture.
shell_pty: interactive shells for the completion tests."""
