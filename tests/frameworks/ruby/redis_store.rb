#!/usr/bin/ruby
# ActiveSupport::Cache::RedisStore of redis-store (Debian's
# ruby-redis-activesupport), used as a Rails application configured with
# config.cache_store = :redis_store uses it.
#   ruby redis_store.rb HOST PORT [NAMESPACE]
# Every key lives in NAMESPACE; the script deletes them at the end.
require_relative 'checks'
require 'logger'
require 'active_support'
require 'redis-activesupport'

host, port, namespace = parse_args('storetest')

cache = ActiveSupport::Cache::RedisStore.new(
  host: host, port: port, db: 0, namespace: namespace,
  connect_timeout: 5, read_timeout: 10, write_timeout: 10
)
# A plain client beside the store, to look at what the store left.
raw = Redis.new(host: host, port: port, timeout: 10)
def full(namespace, key) = "#{namespace}:#{key}"

step('write with expires_in') do
  check_that('write with expires_in', cache.write('user:1', { name: 'ada' }, expires_in: 60)) { |r| r }
  check('read', cache.read('user:1'), { name: 'ada' })
  check_that('the entry has its expiry', raw.ttl(full(namespace, 'user:1'))) { |t| t.between?(50, 60) }
  check('read of a missing key', cache.read('nothing'), nil)
end

step('write without expiry') do
  check_that('write', cache.write('plain', 'v')) { |r| r }
  check('read', cache.read('plain'), 'v')
  check('no expiry', raw.ttl(full(namespace, 'plain')), -1)
end

step('write unless_exist') do
  # With an expiry it is SETNX and EXPIRE in one MULTI, whose replies it
  # answers with. Brindled's SETNX answers +OK or nil where redis-server's
  # answers 1 or 0: the store's callers test the first for truth.
  check_that('write unless_exist of a present key',
             cache.write('plain', 'other', unless_exist: true, expires_in: 60)) do |r|
    !r[0] && r[1] == true
  end
  check('the value stays', cache.read('plain'), 'v')
  check_that('write unless_exist of a new key',
             cache.write('once', 'first', unless_exist: true, expires_in: 60)) do |r|
    r[0] && r[1] == true
  end
  check('read after it', cache.read('once'), 'first')
  check_that('it has its expiry', raw.ttl(full(namespace, 'once'))) { |t| t.between?(50, 60) }
end

step('exist?') do
  check('exist? of a present key', cache.exist?('user:1'), true)
  check('exist? of a missing key', cache.exist?('nothing'), false)
end

step('fetch') do
  calls = 0
  check('fetch of a missing key runs the block',
        cache.fetch('fetched', expires_in: 60) { calls += 1; 'computed' }, 'computed')
  check('fetch of a present key', cache.fetch('fetched') { calls += 1; 'again' }, 'computed')
  check('the block ran once', calls, 1)
end

step('increment and decrement') do
  check('increment of a new key', cache.increment('counter'), 1)
  check('increment by 9', cache.increment('counter', 9), 10)
  check('decrement', cache.decrement('counter'), 9)
  check('decrement by 20', cache.decrement('counter', 20), -11)
  check('read raw after the counting', cache.read('counter', raw: true), '-11')
  check('increment with expires_in', cache.increment('timed', 5, expires_in: 100), 5)
  check_that('the counter got its expiry', raw.ttl(full(namespace, 'timed'))) { |t| t.between?(90, 100) }
end

step('read_multi') do
  cache.write('many:a', 1)
  cache.write('many:b', 'two', expires_in: 60)
  cache.write('many:c', [3])
  check('read_multi returns every value',
        cache.read_multi('many:a', 'many:b', 'many:c', 'many:none'),
        { 'many:a' => 1, 'many:b' => 'two', 'many:c' => [3] })
end

step('delete') do
  check_that('delete', cache.delete('fetched')) { |r| r }
  check('read after delete', cache.read('fetched'), nil)
end

step('delete_matched') do
  30.times { |i| cache.write("item:#{i}", i) }
  cache.write('items', 'not matched')
  cache.delete_matched('item:*')
  check('delete_matched deletes exactly the matching keys',
        (0...30).map { |i| cache.exist?("item:#{i}") }.count(true), 0)
  check('delete_matched leaves the others', cache.read('items'), 'not matched')
end

step('clean up') do
  keys = raw.keys("#{namespace}:*")
  raw.del(*keys) unless keys.empty?
  check('nothing left', raw.keys("#{namespace}:*"), [])
end

raw.close
finish
