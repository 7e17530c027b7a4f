# What the Ruby framework scripts share: their arguments and checks that
# print one "ok:" line each or a "FAIL:" line, carrying on so that one run
# names every operation that fails; finish exits 1 if any did.

$stdout.sync = true
$failures = []

# HOST PORT [PREFIX]
def parse_args(default_prefix)
  unless [2, 3].include?(ARGV.size)
    warn "usage: #{$PROGRAM_NAME} HOST PORT [PREFIX]"
    exit 2
  end
  [ARGV[0], Integer(ARGV[1]), ARGV[2] || default_prefix]
end

def shown(value, limit = 100)
  text = value.inspect
  text.size <= limit ? text : "#{text[0, limit]}..."
end

def failed(what, detail)
  $failures << what
  detail = "#{detail[0, 600]}..." if detail.size > 600
  puts "FAIL: #{what}: #{detail}"
end

def check(what, got, want)
  if got == want
    puts "ok: #{what} -> #{shown(got)}"
  else
    failed(what, "got #{shown(got, 400)}, want #{shown(want, 400)}")
  end
end

def check_that(what, got)
  if yield(got)
    puts "ok: #{what} -> #{shown(got)}"
  else
    failed(what, "got #{shown(got, 400)}")
  end
end

# step("what") { ... } turns an exception into a FAIL line for that
# operation, so the checks after it still run.
def step(what)
  yield
rescue StandardError => e
  failed(what, "#{e.class}: #{e.message}".tr("\n", ' '))
end

def finish
  unless $failures.empty?
    puts "failed: #{$failures.size}"
    exit 1
  end
  puts 'done'
end
