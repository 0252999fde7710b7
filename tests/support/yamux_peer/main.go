// The reference yamux on the other end of our interop tests and benchmark.
//
//	yamux_peer server [noaccept]      listens on 127.0.0.1:0, prints "addr <a>", serves one session
//	yamux_peer client <addr> <scenario> [args]
//	yamux_peer relay [reply [secrets]] a relay: prints "addr <a>" (host links) and "join <a>"
//	                                  (joining links); answers one host's hello line with
//	                                  reply (default OK), prints "hello <line>", then for
//	                                  every joining link reads its hello line, prints
//	                                  "joined <line>", opens one stream and copies the
//	                                  rest both ways. With secrets (a file of the
//	                                  secrets the API handed out, one a line, read at
//	                                  each join) a link whose hello names no such
//	                                  secret is printed as "refused <line>" and closed
//
// Every stream starts with one command byte from its opener:
//
//	'X' size(8)  both sides send size bytes then their SHA-256, and check what they receive
//	'E'          echo until end of stream, then close
//	'H'          never read (a stalled reader)
//	'F' size(8)  the accepter sends size bytes and their SHA-256, then closes
//	'S' size(8)  the accepter reads size bytes, answers "k" and closes
//	'W' size(8)  the accepter sends size bytes and their SHA-256, half-closes, then reads "done" and the end
package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config(client bool) *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = ioutil.Discard
	if client {
		// The client may keep more than the peer's backlog waiting, so
		// that a 257th stream reaches the other side.
		c.AcceptBacklog = 1024
	}
	return c
}

func fill(buf []byte, seed, block uint64) {
	x := seed*0x9E3779B97F4A7C15 + block + 1
	for i := 0; i+8 <= len(buf); i += 8 {
		x ^= x << 13
		x ^= x >> 7
		x ^= x << 17
		binary.LittleEndian.PutUint64(buf[i:], x)
	}
}

// patternSum is the SHA-256 of the first size bytes of seed's pattern.
// Every stream of a run carries the same pattern, so it is computed once:
// hashing each stream's bytes again would cost the peer most of its time.
var sums struct {
	sync.Mutex
	byKey map[[2]uint64][]byte
}

func patternSum(seed, size uint64) []byte {
	sums.Lock()
	defer sums.Unlock()
	key := [2]uint64{seed, size}
	if s, ok := sums.byKey[key]; ok {
		return s
	}
	h := sha256.New()
	writePattern(h, size, seed)
	if sums.byKey == nil {
		sums.byKey = map[[2]uint64][]byte{}
	}
	sums.byKey[key] = h.Sum(nil)
	return sums.byKey[key]
}

// writePattern writes the first size bytes of seed's pattern.
func writePattern(w io.Writer, size, seed uint64) error {
	buf := make([]byte, 64*1024)
	for block := uint64(0); size > 0; block++ {
		fill(buf, seed, block)
		n := uint64(len(buf))
		if size < n {
			n = size
		}
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
		size -= n
	}
	return nil
}

// send writes size bytes of seed's pattern and their SHA-256.
func send(w io.Writer, size, seed uint64) error {
	sum := patternSum(seed, size)
	if err := writePattern(w, size, seed); err != nil {
		return err
	}
	_, err := w.Write(sum)
	return err
}

// recv reads size bytes and the SHA-256 that follows, and checks both
// against seed's pattern, byte for byte.
func recv(r io.Reader, size, seed uint64, slow bool) error {
	want := patternSum(seed, size)
	chunk := 64 * 1024
	if slow {
		chunk = 4096
	}
	expect := make([]byte, 64*1024)
	got := make([]byte, chunk)
	var at uint64
	for left := size; left > 0; {
		n := uint64(chunk)
		if n > left {
			n = left
		}
		if _, err := io.ReadFull(r, got[:n]); err != nil {
			return err
		}
		// Chunks divide the pattern's 64 KiB blocks evenly.
		if at%uint64(len(expect)) == 0 {
			fill(expect, seed, at/uint64(len(expect)))
		}
		off := at % uint64(len(expect))
		if !bytes.Equal(got[:n], expect[off:off+n]) {
			return fmt.Errorf("bytes differ from the pattern within [%d, %d)", at, at+n)
		}
		at += n
		left -= n
		if slow {
			time.Sleep(time.Millisecond)
		}
	}
	sum := make([]byte, 32)
	if _, err := io.ReadFull(r, sum); err != nil {
		return err
	}
	if !bytes.Equal(sum, want) {
		return errors.New("sha256 mismatch")
	}
	return nil
}

// exchange sends seed's pattern while it reads and checks the other
// side's, whose seed is theirs.
func exchange(c net.Conn, size, seed, theirs uint64) error {
	errc := make(chan error, 1)
	go func() { errc <- send(c, size, seed) }()
	rerr := recv(c, size, theirs, false)
	werr := <-errc
	if rerr != nil {
		return rerr
	}
	return werr
}

func readSize(r io.Reader) uint64 {
	var b [8]byte
	io.ReadFull(r, b[:])
	return binary.BigEndian.Uint64(b[:])
}

func serve(sess *yamux.Session, c net.Conn) {
	defer c.Close()
	var cmd [1]byte
	if _, err := io.ReadFull(c, cmd[:]); err != nil {
		return
	}
	switch cmd[0] {
	case 'X':
		size := readSize(c)
		// Our opener sends seed 1.
		if err := exchange(c, size, 2, 1); err != nil {
			fmt.Fprintln(os.Stderr, "exchange:", err)
		}
	case 'E':
		io.Copy(c, c)
	case 'H':
		<-sess.CloseChan()
	case 'F':
		send(c, readSize(c), 3)
	case 'S':
		size := readSize(c)
		io.CopyN(ioutil.Discard, c, int64(size))
		c.Write([]byte("k"))
	}
}

func server(accept bool) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Printf("addr %s\n", ln.Addr())
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			sess, err := yamux.Server(conn, config(false))
			if err != nil {
				return
			}
			if !accept {
				<-sess.CloseChan()
				return
			}
			for {
				c, err := sess.Accept()
				if err != nil {
					return
				}
				go serve(sess, c)
			}
		}()
	}
}

func header(cmd byte, size uint64) []byte {
	b := make([]byte, 9)
	b[0] = cmd
	binary.BigEndian.PutUint64(b[1:], size)
	return b
}

func must(err error) {
	if err != nil {
		fmt.Println("fail", err)
		os.Exit(1)
	}
}

func parallel(n int, fn func(i int) error) error {
	var wg sync.WaitGroup
	errs := make([]error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs[i] = fn(i)
		}(i)
	}
	wg.Wait()
	for _, e := range errs {
		if e != nil {
			return e
		}
	}
	return nil
}

func client(addr, scenario string, args []string) {
	conn, err := net.Dial("tcp", addr)
	must(err)
	sess, err := yamux.Client(conn, config(true))
	must(err)
	defer sess.Close()
	arg := func(i int) uint64 {
		v, _ := strconv.ParseUint(args[i], 10, 64)
		return v
	}
	switch scenario {
	case "exchange": // streams size
		must(parallel(int(arg(0)), func(int) error {
			c, err := sess.Open()
			if err != nil {
				return err
			}
			defer c.Close()
			if _, err := c.Write(header('X', arg(1))); err != nil {
				return err
			}
			return exchange(c, arg(1), 1, 2) // the accepter sends seed 2
		}))
	case "halfclose":
		// The other side sends and half-closes first; our answer travels
		// after its FIN. (This reference version ends a stream's reads once
		// its own side has closed, so it cannot be the one to close first.)
		c, err := sess.Open()
		must(err)
		_, err = c.Write(header('W', 1<<20))
		must(err)
		must(recv(c, 1<<20, 4, false)) // 'W' sends seed 4
		n, err := c.Read(make([]byte, 1))
		if err != io.EOF {
			must(fmt.Errorf("want EOF after the data, got %d, %v", n, err))
		}
		_, err = c.Write([]byte("done"))
		must(err)
		must(c.Close())
	case "reset": // the other side resets a stream opened with 'R'
		c, err := sess.Open()
		must(err)
		c.Write([]byte{'R'})
		_, err = c.Read(make([]byte, 1))
		fmt.Println("read", err)
	case "slowread": // the other side floods; we read slowly
		c, err := sess.Open()
		must(err)
		c.Write(header('F', arg(0)))
		must(recv(c, arg(0), 3, true)) // 'F' sends seed 3
	case "stalled": // the other side never reads: count what we can write
		c, err := sess.Open()
		must(err)
		c.Write([]byte{'H'})
		total := 1
		buf := make([]byte, 16*1024)
		for {
			c.SetWriteDeadline(time.Now().Add(300 * time.Millisecond))
			n, err := c.Write(buf)
			total += n
			if err != nil {
				break
			}
		}
		fmt.Println("inflight", total)
	case "backlog": // open n streams the other side never accepts
		n := int(arg(0))
		streams := make([]*yamux.Stream, n)
		for i := range streams {
			s, err := sess.OpenStream()
			must(err)
			streams[i] = s
		}
		reset := make([]bool, n)
		deadline := time.Now().Add(500 * time.Millisecond)
		parallel(n, func(i int) error {
			streams[i].SetReadDeadline(deadline)
			_, err := streams[i].Read(make([]byte, 1))
			reset[i] = err == yamux.ErrConnectionReset
			return nil
		})
		for i, r := range reset {
			if r {
				fmt.Println("reset", i)
			}
		}
	case "ping":
		rtt, err := sess.Ping()
		must(err)
		fmt.Println("pong", rtt > 0)
	case "bench": // streams size shorts
		start := time.Now()
		size := arg(1)
		payload := make([]byte, 64*1024)
		must(parallel(int(arg(0)), func(int) error {
			c, err := sess.Open()
			if err != nil {
				return err
			}
			defer c.Close()
			c.Write(header('S', size))
			for left := size; left > 0; {
				n := uint64(len(payload))
				if n > left {
					n = left
				}
				if _, err := c.Write(payload[:n]); err != nil {
					return err
				}
				left -= n
			}
			_, err = io.ReadFull(c, make([]byte, 1))
			return err
		}))
		fmt.Println("bulk", time.Since(start).Seconds())
		small := make([]byte, 100)
		for i := uint64(0); i < arg(2); i++ {
			c, err := sess.Open()
			must(err)
			c.Write(append(header('S', 100), small...))
			_, err = io.ReadFull(c, make([]byte, 1))
			must(err)
			c.Close()
		}
		fmt.Println("seconds", time.Since(start).Seconds())
	default:
		must(fmt.Errorf("unknown scenario %q", scenario))
	}
	fmt.Println("ok")
}

type bufConn struct {
	net.Conn
	r *bufio.Reader
}

func (c bufConn) Read(p []byte) (int, error) { return c.r.Read(p) }

// The hello's secret is one the API handed out.
func knownSecret(secrets, line string) bool {
	if secrets == "" {
		return true
	}
	var hello struct {
		Secret string `json:"secret_message"`
	}
	if json.Unmarshal([]byte(line), &hello) != nil || hello.Secret == "" {
		return false
	}
	data, err := os.ReadFile(secrets)
	if err != nil {
		return false
	}
	for _, s := range strings.Split(string(data), "\n") {
		if s == hello.Secret {
			return true
		}
	}
	return false
}

func relay(reply, secrets string) {
	hostLn, err := net.Listen("tcp", "127.0.0.1:0")
	must(err)
	joinLn, err := net.Listen("tcp", "127.0.0.1:0")
	must(err)
	fmt.Printf("addr %s\njoin %s\n", hostLn.Addr(), joinLn.Addr())
	os.Stdout.Sync()
	conn, err := hostLn.Accept()
	must(err)
	r := bufio.NewReader(conn)
	line, err := r.ReadString('\n')
	must(err)
	fmt.Printf("hello %s", line)
	os.Stdout.Sync()
	conn.Write([]byte(reply))
	sess, err := yamux.Server(bufConn{conn, r}, config(false))
	must(err)
	go func() {
		<-sess.CloseChan()
		fmt.Println("host gone")
		os.Stdout.Sync()
	}()
	for {
		jc, err := joinLn.Accept()
		if err != nil {
			return
		}
		go func() {
			defer jc.Close()
			// A joining link opens with its hello line; every byte
			// after it goes to the host unchanged.
			jr := bufio.NewReader(jc)
			line, err := jr.ReadString('\n')
			if err != nil {
				return
			}
			if !knownSecret(secrets, strings.TrimSpace(line)) {
				fmt.Printf("refused %s", line)
				os.Stdout.Sync()
				return
			}
			fmt.Printf("joined %s", line)
			os.Stdout.Sync()
			st, err := sess.Open()
			if err != nil {
				return
			}
			defer st.Close()
			go func() {
				io.Copy(st, jr)
				st.Close()
			}()
			io.Copy(jc, st)
		}()
	}
}

func main() {
	switch os.Args[1] {
	case "server":
		server(!(len(os.Args) > 2 && os.Args[2] == "noaccept"))
	case "client":
		client(os.Args[2], os.Args[3], os.Args[4:])
	case "relay":
		reply, secrets := "OK\n", ""
		if len(os.Args) > 2 {
			reply = os.Args[2] + "\n"
		}
		if len(os.Args) > 3 {
			secrets = os.Args[3]
		}
		relay(reply, secrets)
	}
}
