# shellcheck shell=bash
# What the scripts inside the booted container share: the whitelist's rows, and the wait for the
# service that the dpkg hook started.
db=/etc/halvo/db/whlist.db

exectl_rows() {  # path prefix
  sqlite3 -separator ' ' "$db" "select path, hash, type, exectl from exectl_whlist
                                where path like '$1%' order by path"
}

# The hook starts the service without waiting for it: until the relabel status is back at 1 with
# the service not running, at most a minute.
wait_for_service() {
  local waited=0
  until [[ $(sqlite3 "$db" 'select relabel from relabel_status') == 1 &&
    $(systemctl show halvo-wlinit.service -p ActiveState --value) != activating ]]; do
    ((++waited > 600)) && break
    sleep 0.1
  done
}
