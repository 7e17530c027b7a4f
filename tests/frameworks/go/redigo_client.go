// Redigo (Debian's golang-github-gomodule-redigo-dev), used as a Go program
// uses it: a pool, SETEX, MGET with redis.Strings and redis.Values, INCR,
// DEL of many, MULTI and EXEC through Send and Do, a SCAN loop, a pipeline.
//
//	redigo_client HOST PORT [PREFIX]
//
// Prints one "ok:" line per check or a "FAIL:" line, carrying on so that one
// run names every operation that fails; exits 1 if any did. Deletes what
// it wrote. Built offline against Debian's sources (GO111MODULE=off,
// GOPATH=/usr/share/gocode).
package main

import (
	"fmt"
	"os"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"

	"github.com/gomodule/redigo/redis"
)

var failures int

func shown(v interface{}, limit int) string {
	text := fmt.Sprintf("%#v", v)
	if len(text) > limit {
		return text[:limit] + "..."
	}
	return text
}

func failed(what, detail string) {
	failures++
	fmt.Printf("FAIL: %s: %s\n", what, strings.ReplaceAll(detail, "\n", " "))
}

func check(what string, got interface{}, err error, want interface{}) {
	switch {
	case err != nil:
		failed(what, "error: "+err.Error())
	case !reflect.DeepEqual(got, want):
		failed(what, "got "+shown(got, 400)+", want "+shown(want, 400))
	default:
		fmt.Printf("ok: %s -> %s\n", what, shown(got, 100))
	}
}

func main() {
	if len(os.Args) != 3 && len(os.Args) != 4 {
		fmt.Fprintf(os.Stderr, "usage: %s HOST PORT [PREFIX]\n", os.Args[0])
		os.Exit(2)
	}
	address := os.Args[1] + ":" + os.Args[2]
	prefix := "redigotest:"
	if len(os.Args) == 4 {
		prefix = os.Args[3]
	}
	k := func(name string) string { return prefix + name }

	pool := &redis.Pool{
		MaxIdle:     2,
		IdleTimeout: time.Minute,
		Dial: func() (redis.Conn, error) {
			return redis.Dial("tcp", address,
				redis.DialConnectTimeout(5*time.Second),
				redis.DialReadTimeout(10*time.Second),
				redis.DialWriteTimeout(10*time.Second))
		},
	}
	defer pool.Close()
	c := pool.Get()
	defer c.Close()
	if err := c.Err(); err != nil {
		failed("connect", err.Error())
		os.Exit(1)
	}

	got, err := redis.String(c.Do("SETEX", k("s"), 100, "v"))
	check("SETEX", got, err, "OK")
	got, err = redis.String(c.Do("GET", k("s")))
	check("GET after SETEX", got, err, "v")
	ttl, err := redis.Int(c.Do("TTL", k("s")))
	check("TTL after SETEX is 90..100", err == nil && ttl >= 90 && ttl <= 100, err, true)

	got, err = redis.String(c.Do("MSET", k("m1"), "v1", k("m2"), "v2"))
	check("MSET", got, err, "OK")
	strs, err := redis.Strings(c.Do("MGET", k("m1"), k("none"), k("m2")))
	check("MGET with redis.Strings", strs, err, []string{"v1", "", "v2"})
	values, err := redis.Values(c.Do("MGET", k("m1"), k("none"), k("m2")))
	check("MGET with redis.Values", values, err,
		[]interface{}{[]byte("v1"), nil, []byte("v2")})
	var first, second string
	if err == nil && len(values) == 3 {
		_, err = redis.Scan(values[:1], &first)
		if err == nil {
			_, err = redis.Scan(values[2:], &second)
		}
	}
	check("redis.Scan of the values", first+","+second, err, "v1,v2")

	n, err := redis.Int(c.Do("INCR", k("n")))
	check("INCR of a new key", n, err, 1)
	n, err = redis.Int(c.Do("INCRBY", k("n"), 41))
	check("INCRBY", n, err, 42)
	n, err = redis.Int(c.Do("DECR", k("n")))
	check("DECR", n, err, 41)

	n, err = redis.Int(c.Do("DEL", k("m1"), k("m2")))
	check("DEL of 2 keys", n, err, 2)
	n, err = redis.Int(c.Do("EXISTS", k("m1"), k("m2")))
	check("EXISTS after DEL", n, err, 0)

	// MULTI and EXEC the way redigo's documentation shows: Send queues,
	// Do("EXEC") flushes and reads EXEC's array.
	err = c.Send("MULTI")
	if err == nil {
		err = c.Send("SET", k("t"), "10")
	}
	if err == nil {
		err = c.Send("INCR", k("t"))
	}
	if err == nil {
		err = c.Send("GET", k("t"))
	}
	var replies []interface{}
	if err == nil {
		replies, err = redis.Values(c.Do("EXEC"))
	}
	check("MULTI/EXEC replies", replies, err,
		[]interface{}{"OK", int64(11), []byte("11")})

	// A WATCH that another connection breaks: EXEC answers nil.
	other := pool.Get()
	_, err = c.Do("WATCH", k("w"))
	if err == nil {
		_, err = other.Do("SET", k("w"), "changed")
	}
	if err == nil {
		err = c.Send("MULTI")
	}
	if err == nil {
		err = c.Send("SET", k("w"), "mine")
	}
	var aborted interface{}
	if err == nil {
		aborted, err = c.Do("EXEC")
	}
	check("EXEC after a broken WATCH", aborted, err, nil)
	other.Close()
	got, err = redis.String(c.Do("GET", k("w")))
	check("the other connection's value stays", got, err, "changed")

	for i := 0; i < 30; i++ {
		if err = c.Send("SET", k("scan:"+strconv.Itoa(i)), i); err != nil {
			break
		}
	}
	if err == nil {
		err = c.Flush()
	}
	for i := 0; i < 30 && err == nil; i++ {
		_, err = c.Receive()
	}
	check("pipelined SET of 30 keys", err == nil, err, true)

	var found []string
	cursor := 0
	for rounds := 0; rounds < 1000; rounds++ {
		var page []interface{}
		page, err = redis.Values(c.Do("SCAN", cursor, "MATCH", k("scan:*"), "COUNT", 7))
		if err != nil {
			break
		}
		var keys []string
		if _, err = redis.Scan(page, &cursor, &keys); err != nil {
			break
		}
		found = append(found, keys...)
		if cursor == 0 {
			break
		}
	}
	sort.Strings(found)
	var want []string
	for i := 0; i < 30; i++ {
		want = append(want, k("scan:"+strconv.Itoa(i)))
	}
	sort.Strings(want)
	check("SCAN loop finds exactly the matching keys", found, err, want)

	keys, err := redis.Strings(c.Do("KEYS", k("*")))
	if err == nil && len(keys) > 0 {
		args := redis.Args{}.AddFlat(keys)
		_, err = c.Do("DEL", args...)
	}
	keys, err2 := redis.Strings(c.Do("KEYS", k("*")))
	if err == nil {
		err = err2
	}
	check("nothing left", len(keys), err, 0)

	if failures > 0 {
		fmt.Printf("failed: %d\n", failures)
		os.Exit(1)
	}
	fmt.Println("done")
}
