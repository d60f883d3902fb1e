function make(build, outdir)
% MAKE  Build the plug-ins mexWYRLTrain and mexWYRLPredict with MEX.
%
%   make                  dense build (data as full single matrices), into
%                         this folder
%   make('sparse')        sparse build (data as sparse double matrices, the
%                         gateways compiled with SPARSE=1), into the
%                         subfolder sparse/ of this folder
%   make(build, outdir)   either build, into the folder outdir
%
% Works in MATLAB and in GNU Octave, with the compiler that the mex command
% is set up for. The core sources in ../src/core, which serve both kinds of
% data, are compiled once and linked with each gateway; only the gateways
% differ between the builds. Keep the dense and the sparse plug-ins in
% different folders and put only one of them on the path: both builds
% define the same functions.
%
% The code is compiled without floating-point contraction and without
% fast-math (the flags of ../src/core/exact-flags.txt, which every build
% reads), so that trained models are the same bits as those of the console
% programs and the CMake build.

  if nargin < 1 || isempty(build)
    build = 'dense';
  end
  if ~any(strcmp(build, {'dense', 'sparse'}))
    error('make:build', 'make: the build is ''dense'' or ''sparse'', not ''%s''.', build);
  end
  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  if nargin < 2 || isempty(outdir)
    if strcmp(build, 'sparse')
      outdir = fullfile(here, 'sparse');
    else
      outdir = here;
    end
  end
  if ~exist(outdir, 'dir') && ~mkdir(outdir)
    error('make:outdir', 'make: cannot create the folder %s.', outdir);
  end

  % The core's sources: the one list that the CMake build reads too.
  core = core_sources(root);
  gateways = {'mexWYRLTrain', 'mexWYRLPredict'};
  options = {['-I' fullfile(root, 'include')], ['-I' fullfile(root, 'src', 'core')], ['-I' here]};
  % The gateways' own definitions: SPARSE=1 picks sparse data.
  gatewayOptions = {};
  if strcmp(build, 'sparse')
    gatewayOptions = {'-DSPARSE=1'};
  end
  isOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;

  objdir = tempname();
  mkdir(objdir);
  removeObjects = onCleanup(@() remove_folder(objdir));

  if isOctave
    % mkoctfile takes its compiler flags from the environment.
    saved = getenv('CXXFLAGS');
    restoreFlags = onCleanup(@() setenv('CXXFLAGS', saved));
    setenv('CXXFLAGS', [mkoctfile('-p', 'CXXFLAGS') ' -std=c++17 ' exact_flags(root)]);
    compile = @(source, object, defines) mex('-c', options{:}, defines{:}, source, '-o', object);
    link = @(name, objects) mex('-output', fullfile(outdir, name), objects{:});
  else
    % The interface with 64-bit sizes and indices (the _730 calls).
    flags = matlab_flags(root);
    compile = @(source, object, defines) mex('-largeArrayDims', '-silent', '-c', flags{:}, ...
                                             options{:}, defines{:}, '-outdir', ...
                                             fileparts(object), source);
    link = @(name, objects) mex('-largeArrayDims', '-silent', '-outdir', outdir, '-output', name, ...
                                objects{:});
  end

  sources = [cellfun(@(n) fullfile(root, n), core, 'UniformOutput', false), ...
             cellfun(@(n) fullfile(here, [n '.cpp']), gateways, 'UniformOutput', false)];
  objects = cell(size(sources));
  for k = 1:numel(sources)
    [~, name] = fileparts(sources{k});
    folder = fullfile(objdir, name);
    mkdir(folder);
    defines = {};
    if k > numel(core)
      defines = gatewayOptions;
    end
    try
      compile(sources{k}, fullfile(folder, [name '.o']), defines);
    catch err
      error('make:compile', 'make: compiling %s failed:\n%s', sources{k}, err.message);
    end
    found = dir(fullfile(folder, [name '.o*']));
    if numel(found) ~= 1
      error('make:compile', 'make: compiling %s left no object file in %s.', sources{k}, folder);
    end
    objects{k} = fullfile(folder, found(1).name);
  end

  coreObjects = objects(1:numel(core));
  for g = 1:numel(gateways)
    try
      link(gateways{g}, [objects(numel(core) + g), coreObjects]);
    catch err
      error('make:link', 'make: linking %s failed:\n%s', gateways{g}, err.message);
    end
  end
  fprintf('make: built the %s plug-ins mexWYRLTrain and mexWYRLPredict in %s\n', build, outdir);
end

% Compiler flags for MATLAB's mex: C++17 and exact floating point, for the
% GNU-style compilers (gcc, clang, MinGW) and for Microsoft's. The core runs
% single-threaded here; its OpenMP pragmas are ignored.
function flags = matlab_flags(root)
  msvc = false;
  if ispc
    try
      config = mex.getCompilerConfigurations('C++', 'Selected');
      msvc = isempty(strfind(lower(config.ShortName), 'mingw'));
    catch
      msvc = true;
    end
  end
  if msvc
    flags = {'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise /EHsc'};
  else
    flags = {['CXXFLAGS=$CXXFLAGS -std=c++17 ' exact_flags(root)]};
  end
end

function remove_folder(folder)
  if exist(folder, 'dir')
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      confirm_recursive_rmdir(false, 'local');
    end
    rmdir(folder, 's');
  end
end

% The paths, from the top folder, of src/core/sources.txt: one per line,
% blank lines skipped.
function core = core_sources(root)
  list = fullfile(root, 'src', 'core', 'sources.txt');
  text = fileread(list);
  lines = strtrim(strsplit(strrep(text, sprintf('\r'), ''), sprintf('\n')));
  core = lines(~cellfun(@isempty, lines));
  if isempty(core)
    error('make:sources', 'make: %s lists no sources.', list);
  end
  core = cellfun(@(p) strrep(p, '/', filesep), core, 'UniformOutput', false);
end

% The GNU-style flags that keep results bit-exact, as one line: the words
% of src/core/exact-flags.txt, the file that the CMake build reads too.
function flags = exact_flags(root)
  file = fullfile(root, 'src', 'core', 'exact-flags.txt');
  words = strsplit(strtrim(fileread(file)));
  words = words(~cellfun(@isempty, words));
  if isempty(words)
    error('make:flags', 'make: %s states no flags.', file);
  end
  flags = strjoin(words, ' ');
end
