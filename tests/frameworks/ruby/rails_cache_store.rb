#!/usr/bin/ruby
# Rails' cache over ActiveSupport::Cache::RedisCacheStore (Debian's
# ruby-activesupport 6.1), used as a Rails application uses Rails.cache.
#   ruby rails_cache_store.rb HOST PORT [NAMESPACE]
# The store's failsafe turns a server error into nil or false, so every
# check looks at what was stored and read back; the error handler's record
# of the errors goes into the FAIL lines. Everything lives in NAMESPACE,
# which clear empties at the end.
require_relative 'checks'
require 'logger'
require 'active_support'
require 'active_support/cache'
require 'active_support/cache/redis_cache_store'

host, port, namespace = parse_args('railstest')

$server_errors = []
def server_errors
  errors = $server_errors.join('; ')
  $server_errors.clear
  errors.empty? ? '' : " (store errors: #{errors})"
end

# Like check, with the store's swallowed errors in a failure's detail.
def store_check(what, got, want)
  errors = server_errors
  if got == want && errors.empty?
    puts "ok: #{what} -> #{shown(got)}"
  else
    failed(what, "got #{shown(got, 400)}, want #{shown(want, 400)}#{errors}")
  end
end

def store_check_that(what, got)
  errors = server_errors
  if yield(got) && errors.empty?
    puts "ok: #{what} -> #{shown(got)}"
  else
    failed(what, "got #{shown(got, 400)}#{errors}")
  end
end

cache = ActiveSupport::Cache::RedisCacheStore.new(
  url: "redis://#{host}:#{port}/0", namespace: namespace,
  connect_timeout: 5, read_timeout: 10, write_timeout: 10,
  reconnect_attempts: 0,
  error_handler: lambda { |method:, returning:, exception:|
    $server_errors << "#{method}: #{exception.class}: #{exception.message}"
  }
)
# A plain client beside the store, to look at what the store left.
raw = Redis.new(host: host, port: port, timeout: 10)
def full(namespace, key) = "#{namespace}:#{key}"

step('write and read') do
  # write and delete answer with the client's reply, false when they failed.
  store_check_that('write with expires_in', cache.write('user:1', { name: 'ada' }, expires_in: 60)) { |r| r }
  store_check('read', cache.read('user:1'), { name: 'ada' })
  store_check_that('the entry has its expiry', raw.ttl(full(namespace, 'user:1'))) { |t| t.between?(50, 60) }
  store_check('read of a missing key', cache.read('nothing'), nil)
end

step('exist?') do
  store_check('exist? of a present key', cache.exist?('user:1'), true)
  store_check('exist? of a missing key', cache.exist?('nothing'), false)
end

step('fetch') do
  calls = 0
  compute = -> { calls += 1; "computed #{calls}" }
  store_check('fetch of a missing key runs the block',
              cache.fetch('fetched', expires_in: 60) { compute.call }, 'computed 1')
  store_check('fetch of a present key', cache.fetch('fetched') { compute.call }, 'computed 1')
  store_check('the block ran once', calls, 1)
end

step('increment and decrement') do
  store_check('increment of a new key', cache.increment('counter'), 1)
  store_check('increment by 9', cache.increment('counter', 9), 10)
  store_check('decrement', cache.decrement('counter'), 9)
  store_check('decrement by 20', cache.decrement('counter', 20), -11)
  store_check('read raw after the counting', cache.read('counter', raw: true), '-11')
  store_check('increment with expires_in', cache.increment('timed', 5, expires_in: 100), 5)
  store_check_that('the counter got its expiry', raw.ttl(full(namespace, 'timed'))) { |t| t.between?(90, 100) }
  cache.write('raw', 7, raw: true)
  store_check('increment of a raw write', cache.increment('raw', 3), 10)
end

step('write_multi and read_multi') do
  values = { 'many:a' => 1, 'many:b' => 'two', 'many:c' => [3] }
  cache.write_multi(values)
  store_check('read_multi returns every value',
              cache.read_multi('many:a', 'many:b', 'many:c', 'many:none'), values)
  timed = { 'timed:a' => 'x', 'timed:b' => 'y' }
  cache.write_multi(timed, expires_in: 60)
  store_check('read_multi after write_multi with expires_in',
              cache.read_multi('timed:a', 'timed:b'), timed)
  store_check_that('write_multi gave the expiry', raw.ttl(full(namespace, 'timed:b'))) { |t| t.between?(50, 60) }
end

step('fetch_multi') do
  computed = []
  got = cache.fetch_multi('many:a', 'fm:x', 'fm:y', expires_in: 60) do |key|
    computed << key
    "made #{key}"
  end
  store_check('fetch_multi', got, { 'many:a' => 1, 'fm:x' => 'made fm:x', 'fm:y' => 'made fm:y' })
  store_check('fetch_multi computed only the missing', computed, ['fm:x', 'fm:y'])
  store_check('read after fetch_multi', cache.read('fm:y'), 'made fm:y')
end

step('delete and delete_multi') do
  store_check_that('delete', cache.delete('fetched')) { |r| r }
  store_check('read after delete', cache.read('fetched'), nil)
  store_check('delete_multi counts what it deleted',
              cache.delete_multi(%w[many:a many:b many:none]), 2)
  store_check('read_multi after delete_multi', cache.read_multi('many:a', 'many:b'), {})
end

step('delete_matched') do
  50.times { |i| cache.write("item:#{i}", i) }
  cache.write('items', 'not matched')
  cache.delete_matched('item:*')
  store_check('delete_matched deletes exactly the matching keys',
              (0...50).map { |i| cache.exist?("item:#{i}") }.count(true), 0)
  store_check('delete_matched leaves the others', cache.read('items'), 'not matched')
end

step('clear with a namespace') do
  raw.set('outside', 'kept')
  cache.clear
  store_check('read after clear', cache.read('user:1'), nil)
  store_check('keys of the namespace after clear', raw.keys("#{namespace}:*"), [])
  store_check('clear leaves keys outside the namespace', raw.get('outside'), 'kept')
  raw.del('outside')
end

raw.close
finish
