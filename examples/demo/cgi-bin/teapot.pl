#!/usr/bin/perl
# A CGI script that chooses its own status with a Status header.
use strict;
use warnings;

print "Status: 418 I'm a teapot\r\n";
print "Content-Type: text/plain; charset=utf-8\r\n";
print "\r\n";
print "I'm a teapot: this reply's status line came from the script.\n";
printf "Perl %vd answered a %s request at %s.\n", $^V, $ENV{REQUEST_METHOD}, scalar localtime;
