#!/bin/sh
# A print service of the test's own: cupsd with every directory and its one socket under DIR, a
# PDF printer (cups-pdf) named QUEUE writing into DIR/pdf, and, with "default", that printer as
# the default queue. Run it inside the till's network namespace; it runs cupsd in a mount
# namespace of its own where DIR/etc-cups stands in for /etc/cups (cups-pdf reads its
# configuration only there), so the machine's /etc/cups and any cupsd of the machine stay as
# they are. Clients reach it with CUPS_SERVER=DIR/cups.sock. Prints "print-service: ready" once
# the queue takes jobs, then stays until it is ended (the test ends its process group).
# cups-pdf's PDF goes through PostScript and keeps the glyphs but not the text behind them; the
# text of a job is read from its document kept in DIR/spool.
#
#   print_service.sh DIR QUEUE default|none
set -eu
dir=$1
queue=$2
default=$3
socket=$dir/cups.sock
etc=$dir/etc-cups

mkdir -p "$etc/ppd" "$etc/ssl" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/pdf" \
  "$dir/pdf-spool"
# The filters run as lp and the PDF's owner is the job's user: both must reach their folders.
chmod 0755 "$dir" "$etc"
chmod 1777 "$dir/spool/tmp" "$dir/pdf" "$dir/pdf-spool"

cat >"$etc/cups-files.conf" <<CONF
ServerRoot $etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
User lp
Group lp
SystemGroup root
Printcap $dir/printcap
CONF
cat >"$etc/cupsd.conf" <<CONF
Listen $socket
LogLevel info
WebInterface No
Browsing No
PreserveJobHistory Yes
# The document of each job stays in DIR/spool as d<job>-001: the PDF the program sent.
PreserveJobFiles Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$etc/cups-pdf.conf" <<CONF
Out $dir/pdf
AnonDirName $dir/pdf
Spool $dir/pdf-spool
Log $dir/log
LogType 3
CONF

unshare --mount --propagation private sh -c \
  'mount --bind "$1" /etc/cups && exec /usr/sbin/cupsd -f -c "$1/cupsd.conf" -s "$1/cups-files.conf"' \
  sh "$etc" &
cupsd=$!

tries=0
until lpstat -h "$socket" -r >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$cupsd" 2>/dev/null; then
    echo "print-service: cupsd did not start" >&2
    cat "$dir/log/error_log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
# A cupsd that has just started may still refuse a connection now and then: a few tries each.
admin() {
  n=0
  until lpadmin -h "$socket" "$@"; do
    n=$((n + 1))
    if [ "$n" -ge 20 ]; then return 1; fi
    sleep 0.2
  done
}
admin -p "$queue" -E -v "cups-pdf:/" -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
if [ "$default" = default ]; then admin -d "$queue"; fi
echo "print-service: ready"
wait "$cupsd"
