function test_make(outdir, reference, referenceSparse)
  % make.m builds both plug-ins of both builds with the host's mex command,
  % and what it builds trains the same bits as the core built by CMake.
  builds = {'dense', reference; 'sparse', referenceSparse};
  for b = 1:rows(builds)
    folder = fullfile(outdir, builds{b, 1});
    make(builds{b, 1}, folder);
    addpath(folder);
    clear mexWYRLTrain mexWYRLPredict;  % forget the plug-ins of the other build
    test_core_equality(builds{b, :});
    rmpath(folder);
  end
end
