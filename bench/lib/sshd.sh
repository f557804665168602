# A throwaway sshd for the benchmarks' comparison tools, sourced by them:
# keys made for the run, key login for the current user only.
#   sshd_setup DIR ADDRESS:PORT <<< "extra sshd_config lines"
# writes DIR/sshd_config; clients log in with DIR/user_key.
sshd_setup() {
  local dir=$1 listen=$2
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  mkdir -p /run/sshd
  {
    cat <<CONF
ListenAddress $listen
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers $(id -un)
StrictModes no
UsePAM no
CONF
    cat
  } >"$dir/sshd_config"
}
