#!/bin/sh
# Start-up of the copy pod: installs the public keys of /config/authorized_keys for root (and reads that file
# again at every login), then runs sshd in
# the foreground on port 22 (key logins only). SSHD_PORT and SSHD_STATE_DIR exist for local tests only.
set -eu
PORT="${SSHD_PORT:-22}"
STATE="${SSHD_STATE_DIR:-/run/pvc-rsync-sshd}"
KEYS=/config/authorized_keys

if [ ! -s "$KEYS" ]; then
  echo "pvc-rsync-sshd: $KEYS is missing or empty" >&2
  exit 1
fi
umask 077
mkdir -p /root/.ssh "$STATE" /run/sshd
cp "$KEYS" /root/.ssh/authorized_keys
chmod 700 /root/.ssh
chmod 600 /root/.ssh/authorized_keys
# One Ed25519 host key, made in milliseconds: an RSA key took seconds on a busy node, and the tool starts its
# copy a fixed 5 seconds after the pod runs.
[ -f "$STATE/ssh_host_ed25519_key" ] || ssh-keygen -q -t ed25519 -N "" -f "$STATE/ssh_host_ed25519_key"
cat > "$STATE/sshd_config" <<CONF
Port $PORT
HostKey $STATE/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile /root/.ssh/authorized_keys
# The mounted key file is read afresh at every login, so a copy pod that is reused admits the key that the
# ConfigMap holds now, not only the one it started with.
AuthorizedKeysCommand /bin/cat /config/authorized_keys
AuthorizedKeysCommandUser root
UsePAM no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
PidFile $STATE/sshd.pid
Subsystem sftp internal-sftp
CONF
exec "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$STATE/sshd_config"
