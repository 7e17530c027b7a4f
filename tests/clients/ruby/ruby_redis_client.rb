#!/usr/bin/ruby
# Drives brindled with ruby-redis (Debian's ruby-redis) on its defaults, the
# way a Ruby program would use it.
#   ruby ruby_redis_client.rb --port P [--password PW] [--db N] [--name NAME]
# Prints one "ok:" line per check and exits 0, or prints "FAIL:" and exits
# 1. Halfway it prints READY-FOR-RESTART and waits for a line on standard
# input while the test restarts the server; the next command must then
# succeed through the client's own reconnect.

$stdout.sync = true

def fail(what)
  puts "FAIL: #{what}"
  exit 1
end

def check(what, got, want)
  fail "#{what}: got #{got.inspect}, want #{want.inspect}" unless got == want
  puts "ok: #{what} -> #{got.inspect}"
end

def check_that(what, got)
  fail "#{what}: got #{got.inspect}" unless yield(got)
  puts "ok: #{what} -> #{got.inspect}"
end

# --port P [--password PW] [--db N] [--name NAME]
def parse_args(argv)
  args = { port: 0, password: '', db: 0, name: '' }
  argv.each_slice(2) do |key, value|
    name = key.to_s.delete_prefix('--').to_sym
    fail "unknown argument #{key}" unless args.key?(name) && value
    args[name] = args[name].is_a?(Integer) ? Integer(value) : value
  end
  fail '--port is needed' if args[:port].zero?
  args
end

def wait_for_restart(seconds = 60)
  puts 'READY-FOR-RESTART'
  ready = IO.select([$stdin], nil, nil, seconds)
  fail 'no word of the restart' unless ready && $stdin.gets
end

begin
  require 'redis'
rescue LoadError
  fail 'ruby-redis is not installed (Debian package ruby-redis)'
end

args = parse_args(ARGV)
puts "ruby-redis #{Redis::VERSION} on Ruby #{RUBY_VERSION}"
# The name goes with every connect (CLIENT SETNAME after AUTH and SELECT).
client = Redis.new(host: '127.0.0.1', port: args[:port],
                   password: args[:password].empty? ? nil : args[:password],
                   db: args[:db],
                   id: args[:name].empty? ? nil : args[:name],
                   connect_timeout: 10, timeout: 10)

check 'PING', client.ping, 'PONG'
check 'CLIENT GETNAME', client.call(%w[CLIENT GETNAME]), args[:name] unless args[:name].empty?
check 'SET EX', client.set('greeting', 'hello', ex: 100), 'OK'
check 'GET', client.get('greeting'), 'hello'
check_that('TTL', client.ttl('greeting')) { |t| t > 0 && t <= 100 }
# exists? is the yes-or-no form; exists counts the keys.
check 'EXISTS', client.exists('greeting'), 1
check 'DEL', client.del('greeting'), 1
check 'EXISTS after DEL', client.exists('greeting'), 0
check 'GET after DEL', client.get('greeting'), nil

check 'LOCK', client.call(%w[LOCK job me PX 10000]), 'OK'
check 'LOCK held by another', client.call(%w[LOCK job you]), nil
check 'RENEWPX', client.call(%w[RENEWPX job 60000 me]), 1
check_that('PTTL after RENEWPX', client.pttl('job')) { |t| t > 10_000 && t <= 60_000 }
check 'UNLOCK by another', client.call(%w[UNLOCK job you]), 0
check 'UNLOCK', client.call(%w[UNLOCK job me]), 1
check 'EXISTS after UNLOCK', client.exists('job'), 0

replies = client.pipelined do |pipe|
  500.times { |i| pipe.set("pipe:#{i}", "value #{i}") }
  500.times { |i| pipe.get("pipe:#{i}") }
end
want = ['OK'] * 500 + Array.new(500) { |i| "value #{i}" }
check 'pipeline of 1000: replies in order', replies == want, true

wait_for_restart
# The client finds its connection closed and opens a new one (AUTH, SELECT
# and CLIENT SETNAME again) before it sends.
check 'SET after restart', client.set('restarted', 'ruby-redis'), 'OK'
check 'GET after restart', client.get('restarted'), 'ruby-redis'
unless args[:name].empty?
  check 'CLIENT GETNAME after restart', client.call(%w[CLIENT GETNAME]), args[:name]
end
client.close
puts 'done'
