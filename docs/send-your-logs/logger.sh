# RFC 5424 over UDP, with a message id and structured data
logger --udp --server 127.0.0.1 --port 5514 --rfc5424 --tag myapp --id=4242 --msgid LOGIN \
  --sd-id origin@32473 --sd-param 'ip="10.0.0.7"' --priority auth.warning "user alice logged in"
# BSD (RFC 3164) over TCP, newline framed
logger --tcp --server 127.0.0.1 --port 5515 --rfc3164 --tag myapp --priority daemon.err "disk almost full"
# RFC 5424 over TCP, octet counted
logger --tcp --octet-count --server 127.0.0.1 --port 5515 --rfc5424 --tag myapp --priority local3.info "job done"
